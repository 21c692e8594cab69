// The two libinkview.so: the emulator and the link-only stub export exactly
// the operations our header declares, under the soname the reader's has.
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

// Compares three views of the same interface: names read from the header with a regular
// expression, names that nm finds in each built library, and the soname that readelf prints. The
// header is the reference, so a function added there has to appear in both libraries. A last check
// reads the application's dynamic section to see how it will look for the library.
std::set<std::string> declared_operations()
{
    std::ifstream in(std::string(QG_SOURCE_DIR) + "/platform/inkview/include/inkview.h");
    std::set<std::string> names;
    // The captured word is the one right before the first parenthesis: "INK_API int Name(" gives
    // Name. A declaration is found only if it starts its line and has its name on that same line.
    std::regex declaration(R"(^INK_API [^(]*?(\w+)\()");
    std::smatch m;
    for (std::string line; std::getline(in, line);)
        if (std::regex_search(line, m, declaration))
            names.insert(m[1]);
    return names;
}

std::set<std::string> exported_functions(const std::string& library)
{
    auto result = qgtest::run({"nm", "-D", "--defined-only", library});
    EXPECT_EQ(result.status, 0) << result.err;
    std::set<std::string> names;
    std::istringstream lines(result.out);
    std::string address;
    std::string type;
    std::string name;
    // Reading in threes works because --defined-only leaves out undefined symbols, which have no
    // address column. Type T keeps global functions and drops data.
    while (lines >> address >> type >> name)
        if (type == "T")
            names.insert(name);
    return names;
}

std::string soname(const std::string& library)
{
    auto result = qgtest::run({"readelf", "-d", library});
    std::smatch m;
    std::regex pattern(R"(\(SONAME\)\s+Library soname: \[([^\]]+)\])");
    // A library without a soname gives an empty string, which fails the comparison in the test.
    return std::regex_search(result.out, m, pattern) ? m[1].str() : "";
}

TEST(InkviewLibraries, ExportExactlyTheDeclaredOperations)
{
    std::set<std::string> declared = declared_operations();
    // The fixed count and the three names guard the regular expression: if it missed declarations,
    // the comparison below would use too small a reference.
    EXPECT_EQ(declared.size(), 33u);
    EXPECT_TRUE(declared.count("InkViewMain") && declared.count("iv_get_default_font") &&
                declared.count("GetSoftwareVersion"));
    for (std::string library : {std::string(QG_READER_DIR) + "/ebrmain/lib/libinkview.so",
                                std::string(QG_BUILD_DIR) + "/platform/inkview/stub/libinkview.so"}) {
        EXPECT_EQ(exported_functions(library), declared) << library;
        EXPECT_EQ(soname(library), "libinkview.so") << library;
    }
}

TEST(InkviewLibraries, TheApplicationNeedsTheReadersLibraryByItsSoname)
{
    auto result = qgtest::run({"readelf", "-d", std::string(QG_PROGRAM_DIR) + "/quillgate.app"});
    EXPECT_NE(result.out.find("Shared library: [libinkview.so]"), std::string::npos) << result.out;
    // With neither entry the program carries no search path of its own, so the loader must get the
    // library's folder from its surroundings.
    EXPECT_EQ(result.out.find("RPATH"), std::string::npos);
    EXPECT_EQ(result.out.find("RUNPATH"), std::string::npos);
}

}  // namespace
