// Printed lines: a control character in a path or a name, a byte that is not
// UTF-8 and the backslash are escaped as `ls -b` writes them, so that the
// line stays one line and no two texts print alike; other text is kept byte
// for byte. A message is kept raw and escaped once, where it is shown.

#include <gtest/gtest.h>

#include <string>

#include "bryndal/output_lines.h"

namespace bryndal {
namespace {

TEST(PrintableLines, EscapeControlCharactersBackslashesAndBytesThatAreNotUtf8) {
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
      {"back\\slash", "back\\\\slash"},
      {"no\\rdir", "no\\\\rdir"},
      // C1 controls, U+0080 to U+009F, byte by byte; U+00A0 is printable.
      {"\xc2\x9b[2J", "\\302\\233[2J"},
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\\302\\200\\302\\237\xc2\xa0"},
      // Not UTF-8: a lone continuation or lead byte, an overlong form, a
      // surrogate, a code point past U+10FFFF, a sequence cut short.
      {"\x9b", "\\233"},
      {"a\xff" "b", "a\\377b"},
      {"\xc0\xaf", "\\300\\257"},
      {"\xed\xa0\x80", "\\355\\240\\200"},
      {"\xf4\x90\x80\x80", "\\364\\220\\200\\200"},
      {"\xe6\xa8", "\\346\\250"},
      {"\xf0\x9f\x99\x82 \xf4\x8f\xbf\xbf", "\xf0\x9f\x99\x82 \xf4\x8f\xbf\xbf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    EXPECT_EQ(printable(c.text), c.printed);
  }
}

TEST(PrintableLines, ATextOfSeveralLinesIsPrintedLineByLine) {
  testing::internal::CaptureStdout();
  print_lines("name: \"a\"\nop: \"b\\n\"\n");
  print_line("one\ntwo");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "name: \"a\"\nop: \"b\\\\n\"\n\none\\ntwo\n");
}

// An error's what() is its message escaped; a line or a message that quotes
// it takes the raw message and is escaped as a whole, once.
TEST(PrintableLines, AnErrorQuotedInALineIsEscapedOnce) {
  const Error error(ErrorKind::value, "cannot read 'a\\b\nc.onnx'");
  EXPECT_EQ(std::string(error.what()), "cannot read 'a\\\\b\\nc.onnx'");
  EXPECT_EQ(error.message(), "cannot read 'a\\b\nc.onnx'");
  const Error quoting(ErrorKind::value, "node 'n': " + message_of(error));
  EXPECT_EQ(std::string(quoting.what()), "node 'n': cannot read 'a\\\\b\\nc.onnx'");
  testing::internal::CaptureStdout();
  print_line(std::string("bryndal-convert: ") + message_of(quoting));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "bryndal-convert: node 'n': cannot read 'a\\\\b\\nc.onnx'\n");
}

}  // namespace
}  // namespace bryndal
