file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE ${OUTPUT} "#include <string_view>\nnamespace velko::embedded {\nstatic const char data_[] = {${bytes} 0};\nextern const std::string_view ${SYMBOL}(data_, sizeof(data_) - 1);\n}\n")
