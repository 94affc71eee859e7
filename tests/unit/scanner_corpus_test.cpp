// A whole source file holding one of every literal kind the scanner loads, molded and compared
// with its golden text: a change in any loader or in molding shows up here as a diff.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "lexer_fixture.hpp"

using namespace zem;
using namespace zem::test;

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

using ScannerCorpus = Lexing;

TEST_F(ScannerCorpus, MoldsEveryLiteralKindAsItsGoldenText) {
    const std::string dir = ZEM_TEST_DATA_DIR;
    std::string source = read_file(dir + "/literals.zem");
    ASSERT_FALSE(source.empty());
    std::string golden = read_file(dir + "/literals.golden");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(loaded(source) + "\n", golden);
}

}  // namespace
