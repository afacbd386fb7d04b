// Every link of the README and of docs/ reaches its target: the file it
// names exists, and the heading it names is on that page, by the anchor a
// Markdown viewer gives the heading.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/readme_text.h"

namespace bryndal::host_test {
namespace {

namespace fs = std::filesystem;

// The anchor of a heading: lower case, blanks as hyphens, every other mark
// but hyphens and underscores left out; bytes of UTF-8 letters are kept.
std::string heading_anchor(const std::string& heading) {
  std::string anchor;
  for (const char c : heading) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || std::isalnum(byte) || c == '-' || c == '_')
      anchor += static_cast<char>(std::tolower(byte));
    else if (c == ' ')
      anchor += '-';
  }
  return anchor;
}

// The lines of a page outside its fenced code blocks.
std::vector<std::string> prose_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  bool fenced = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("```", 0) == 0) {
      fenced = !fenced;
      continue;
    }
    if (!fenced) lines.push_back(line);
  }
  return lines;
}

// The anchors of a page's headings; a repeated heading's later anchors take
// "-1", "-2", ... as viewers number them.
std::set<std::string> page_anchors(const fs::path& page) {
  std::set<std::string> anchors;
  for (const std::string& line : prose_lines(read_text(page))) {
    const std::size_t marks = line.find_first_not_of('#');
    if (marks == 0 || marks == std::string::npos || line[marks] != ' ') continue;
    const std::string anchor = heading_anchor(line.substr(marks + 1));
    std::string unique = anchor;
    for (int n = 1; anchors.count(unique) != 0; ++n) unique = anchor + "-" + std::to_string(n);
    anchors.insert(unique);
  }
  return anchors;
}

// The targets of the inline links `[text](target)` of a page, code spans
// left out.
std::vector<std::string> link_targets(const fs::path& page) {
  std::vector<std::string> targets;
  for (std::string line : prose_lines(read_text(page))) {
    for (std::size_t tick; (tick = line.find('`')) != std::string::npos;) {
      const std::size_t close = line.find('`', tick + 1);
      line.erase(tick, close == std::string::npos ? std::string::npos : close - tick + 1);
    }
    for (std::size_t at = line.find("]("); at != std::string::npos; at = line.find("](", at + 2)) {
      const std::size_t end = line.find(')', at + 2);
      if (end != std::string::npos) targets.push_back(line.substr(at + 2, end - at - 2));
    }
  }
  return targets;
}

std::vector<fs::path> documentation_pages() {
  std::vector<fs::path> pages{BRYNDAL_README};
  for (const auto& entry : fs::directory_iterator(BRYNDAL_DOCS))
    if (entry.path().extension() == ".md") pages.push_back(entry.path());
  std::sort(pages.begin(), pages.end());
  return pages;
}

TEST(DocumentationLinks, EveryLinkReachesAFileAndAHeading) {
  int checked = 0;
  for (const fs::path& page : documentation_pages()) {
    for (const std::string& target : link_targets(page)) {
      if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0 ||
          target.rfind("mailto:", 0) == 0)
        continue;
      ++checked;
      const std::size_t hash = target.find('#');
      const std::string file = target.substr(0, hash);
      const fs::path linked = file.empty() ? page : page.parent_path() / file;
      if (!fs::exists(linked)) {
        ADD_FAILURE() << page.filename() << " links " << target << ", and there is no " << linked;
        continue;
      }
      if (hash == std::string::npos) continue;
      const std::string anchor = target.substr(hash + 1);
      EXPECT_EQ(page_anchors(linked).count(anchor), 1u)
          << page.filename() << " links " << target << ", and " << linked.filename()
          << " has no heading with the anchor #" << anchor;
    }
  }
  EXPECT_GT(checked, 20) << "the pages' links were not found";
}

TEST(DocumentationLinks, AnchorsAreTheHeadingsAsViewersWriteThem) {
  const struct {
    const char* heading;
    const char* anchor;
  } cases[] = {
      {"TensorFlow Lite", "tensorflow-lite"},
      {"MMdnn IR", "mmdnn-ir"},
      {"The Python package", "the-python-package"},
      {"`--verify`: what it compares", "--verify-what-it-compares"},
      {"Set-up time: where it goes", "set-up-time-where-it-goes"},
      {"Keras (.keras, .h5)", "keras-keras-h5"},
  };
  for (const auto& c : cases) EXPECT_EQ(heading_anchor(c.heading), c.anchor) << c.heading;
}

}  // namespace
}  // namespace bryndal::host_test
