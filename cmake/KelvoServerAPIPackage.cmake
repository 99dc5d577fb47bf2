# kelvoserverapi_add_package(<target> <source>...)
#
# Builds an extension package of the server: a shared library linked against the server API,
# with RPATH $ORIGIN so that libraries placed beside it are found when the server loads it.
# Only the package's information block is exported; everything else stays inside the package.
function(kelvoserverapi_add_package target)
  add_library(${target} MODULE ${ARGN})
  target_link_libraries(${target} PRIVATE KelvoServerAPI::kelvoserverapi)
  target_compile_features(${target} PRIVATE cxx_std_20)
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "$ORIGIN")
endfunction()
