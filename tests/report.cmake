# How a failure is described.
brindlot_unit_test(report_test unit/report_test.cpp)
