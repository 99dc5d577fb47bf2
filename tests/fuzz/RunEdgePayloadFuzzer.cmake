# Seeds the corpus with a request and a response payload, then fuzzes for a bounded time.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus)
file(WRITE ${WORK}/corpus/request "02.000004POST0008orders/700020001q000110001k00000003tok0013/api/edgemodules/m/000Cexample.test0002T10010application/json00000007{\"a\":1}")
file(WRITE ${WORK}/corpus/response "02.0000C80002OK000Atext/plain00000002hi")
execute_process(
  COMMAND ${FUZZER} -max_total_time=30 -timeout=10 -rss_limit_mb=1024 -max_len=65536
          -artifact_prefix=${WORK}/ ${WORK}/corpus
  WORKING_DIRECTORY ${WORK}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the fuzzer found a fault; the input is in ${WORK}")
endif()
