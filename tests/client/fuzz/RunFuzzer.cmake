# Seeds the corpus with the sample forms as binary streams, then fuzzes for a bounded time.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus)
file(GLOB samples ${SAMPLES}/*.txt)
foreach(sample ${samples})
  get_filename_component(name ${sample} NAME_WE)
  execute_process(COMMAND ${CONVERTER} ${sample} ${WORK}/corpus/${name}.bin RESULT_VARIABLE converted)
  if(NOT converted EQUAL 0)
    message(FATAL_ERROR "cannot convert ${sample}")
  endif()
  file(COPY ${sample} DESTINATION ${WORK}/corpus)
endforeach()
execute_process(
  COMMAND ${FUZZER} -max_total_time=30 -timeout=10 -rss_limit_mb=1024 -max_len=65536
          -artifact_prefix=${WORK}/ ${WORK}/corpus
  WORKING_DIRECTORY ${WORK}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the fuzzer found a fault; the input is in ${WORK}")
endif()
