# Writes the page into a C++ source as one raw string literal.
file(READ ${INPUT} page)
set(delimiter "qg_page")
string(FIND "${page}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the literal's end marker )${delimiter}\"")
endif()
file(WRITE ${OUTPUT}.new
     "// Made from servers/web/page/index.html when the program is built.\n"
     "#include \"page.hpp\"\n\n"
     "namespace qg::web {\n\n"
     "const std::string_view kPage = R\"${delimiter}(${page})${delimiter}\";\n\n"
     "}  // namespace qg::web\n")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
