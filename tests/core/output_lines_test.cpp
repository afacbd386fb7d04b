// Printed lines: a control character in a path or a name is escaped as
// `ls -b` writes it, so that the line stays one line; other text is kept
// byte for byte, so that a message escaped once (an error's) is not escaped
// again when a line quotes it.

#include <gtest/gtest.h>

#include <string>

#include "bryndal/output_lines.h"

namespace bryndal {
namespace {

TEST(PrintableLines, EscapeControlCharactersOnly) {
  const struct {
    std::string text;
    std::string printed;
  } cases[] = {
      {"models/person detect (1).tflite", "models/person detect (1).tflite"},
      {"modèle/模型.onnx", "modèle/模型.onnx"},
      {"", ""},
      {"a\nb", "a\\nb"},
      {"\r\t\v\f\a\b", "\\r\\t\\v\\f\\a\\b"},
      {"\x1b[2J", "\\033[2J"},
      {std::string("nul\0here", 8), "nul\\000here"},
      {"\x7f", "\\177"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    EXPECT_EQ(printable(c.text), c.printed);
    EXPECT_EQ(printable(printable(c.text)), c.printed);
  }
}

TEST(PrintableLines, ATextOfSeveralLinesIsPrintedLineByLine) {
  testing::internal::CaptureStdout();
  print_lines("name: \"a\"\nop: \"b\\n\"\n");
  print_line("one\ntwo");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "name: \"a\"\nop: \"b\\n\"\n\none\\ntwo\n");
}

// An error's message is escaped when it is made; a line that quotes it
// prints it as it stands.
TEST(PrintableLines, AnErrorQuotedInALineIsEscapedOnce) {
  const Error error(ErrorKind::value, "cannot read 'a\nb.onnx'");
  testing::internal::CaptureStdout();
  print_line(std::string("bryndal-convert: ") + error.what());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "bryndal-convert: cannot read 'a\\nb.onnx'\n");
}

}  // namespace
}  // namespace bryndal
