# UTF-8 validation of probe output and the trimming of its line end.
brindlot_unit_test(probe_decoding_test unit/probe_decoding_test.cpp)
