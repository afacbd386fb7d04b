#pragma once

// Reads the marked blocks of the documentation (the README and the pages of
// docs/ it links), and the names and quoted lines in them, for the tests
// that hold its limits to what the converter does.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "host/host_run.h"

namespace bryndal::host_test {

// `text` with every run of blanks and line breaks as one blank: the README's
// wrapping is no part of what it says.
inline std::string as_one_line(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const bool blank = c == ' ' || c == '\n';
    if (!blank || out.empty() || out.back() != ' ') out += blank ? ' ' : c;
  }
  return out;
}

// The README and every page of docs/, in name order, as one text: a block
// or a line is found on whichever page it stands.
inline std::string documentation_text() {
  std::string text = read_text(BRYNDAL_README);
  std::vector<std::filesystem::path> pages;
  for (const auto& entry : std::filesystem::directory_iterator(BRYNDAL_DOCS))
    if (entry.path().extension() == ".md") pages.push_back(entry.path());
  std::sort(pages.begin(), pages.end());
  for (const auto& page : pages) text += "\n" + read_text(page);
  return text;
}

// The text between the markers <!-- KIND:KEY --> and <!-- end -->; no such
// text is a test failure.
inline std::string readme_block(const std::string& kind, const std::string& key) {
  const std::string text = documentation_text();
  const std::string begin = "<!-- " + kind + ":" + key + " -->";
  const std::size_t start = text.find(begin);
  if (start == std::string::npos) {
    ADD_FAILURE() << "neither README.md nor docs/ has the block " << begin;
    return {};
  }
  const std::size_t end = text.find("<!-- end -->", start);
  if (end == std::string::npos) {
    ADD_FAILURE() << "the block " << key << " has no end marker";
    return {};
  }
  return text.substr(start + begin.size(), end - start - begin.size());
}

// The `NAME` entries of a block, in the order written.
inline std::vector<std::string> quoted_names(const std::string& block) {
  std::vector<std::string> names;
  for (std::size_t at = block.find('`'); at != std::string::npos; at = block.find('`', at)) {
    const std::size_t close = block.find('`', at + 1);
    if (close == std::string::npos) break;
    names.push_back(block.substr(at + 1, close - at - 1));
    at = close + 1;
  }
  return names;
}

// The texts in double quotes of a block, each with its line breaks and
// indentation read as one blank.
inline std::vector<std::string> quoted_texts(const std::string& block) {
  std::vector<std::string> texts;
  for (std::size_t at = block.find('"'); at != std::string::npos; at = block.find('"', at)) {
    const std::size_t close = block.find('"', at + 1);
    if (close == std::string::npos) break;
    texts.push_back(as_one_line(block.substr(at + 1, close - at - 1)));
    at = close + 1;
  }
  return texts;
}

// The documentation's text with every run of blanks and line breaks as one
// blank.
inline std::string readme_as_one_line() { return as_one_line(documentation_text()); }

class ReadmeLines : public HostTest {};

}  // namespace bryndal::host_test
