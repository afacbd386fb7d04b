// The option values of a host, checked as the command line states them.

#include <algorithm>
#include <charconv>
#include <sstream>

#include "bryndal/error.h"
#include "bryndal/host_options.h"
#include "bryndal/optimizer.h"
#include "bryndal/option_names.h"
#include "bryndal/pass_sequence.h"

namespace bryndal::host {
namespace {

// Does not return, so callers may go on as if the value were sound. The value is quoted in front
// of the problem: "'0' is not a positive integer".
[[noreturn]] void bad_value(const std::string& option, const std::string& value,
                            const std::string& problem) {
  throw OptionError{option, "'" + value + "' " + problem};
}

constexpr Unavailable kUnavailable[] = {
    {"--nnef-format",
     "it sets the layout of NNEF models, whose import needs an NNEF parser, which is not part "
     "of this system"},
};

}  // namespace

// An empty part in the middle is kept, but std::getline yields none after a final separator:
// "a,,b" gives three parts, "a,b," only two, and empty text gives none. Callers that must refuse a
// trailing separator have to test for it themselves.
std::vector<std::string> split_text(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  for (std::string part; std::getline(stream, part, separator);) parts.push_back(part);
  return parts;
}

std::vector<std::int64_t> parse_shape(const std::string& option, const std::string& value) {
  std::vector<std::int64_t> shape;
  for (const std::string& part : split_text(value, ',')) {
    std::int64_t extent = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), extent);
    // The end test refuses leftovers such as "3x", and the error test refuses numbers too large
    // for 64 bits. An empty part, as in "1,,3", is refused as well.
    if (part.empty() || error != std::errc() || end != part.data() + part.size() || extent <= 0)
      bad_value(option, value, "is not a comma-separated list of positive integers");
    shape.push_back(extent);
  }
  // Catches the trailing comma that split_text drops. The emptiness test must come first: a shape
  // with an extent proves that value has a last character to look at.
  if (shape.empty() || value.back() == ',')
    bad_value(option, value, "is not a comma-separated list of positive integers");
  return shape;
}

// The whole text must be one number above zero: "12" passes, while "0", "-1", "12a" and " 12" are
// refused.
std::int64_t parse_count(const std::string& option, const std::string& value) {
  std::int64_t count = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
  if (value.empty() || error != std::errc() || end != value.data() + value.size() || count <= 0)
    bad_value(option, value, "is not a positive integer");
  return count;
}

std::vector<std::pair<std::string, std::string>> parse_copy_layers(
    const std::string& option, const std::vector<std::string>& values) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string& value : values) {
    const std::vector<std::string> names = split_text(value, ',');
    // The names are paired by position, so their number must be even: "a,b,c,d" gives (a,b) and
    // (c,d). Testing for no names first keeps back() off an empty string.
    bool sound = !names.empty() && names.size() % 2 == 0 && value.back() != ',';
    for (const std::string& name : names) sound = sound && !name.empty();
    if (!sound) bad_value(option, value, "is not a list of SOURCE,TARGET layer-name pairs");
    for (std::size_t i = 0; i < names.size(); i += 2) pairs.emplace_back(names[i], names[i + 1]);
  }
  return pairs;
}

// Appends one constant or throws, leaving the list as it was. The name is checked before
// read_array runs, so a repeated name costs no read. An Error from the reader becomes an
// OptionError that names the file; other exceptions pass through.
void add_ext_constant(const std::string& option, const std::string& source,
                      const std::string& name, const std::string& file,
                      const std::function<Tensor()>& read_array, ExternalConstants& constants) {
  if (std::any_of(constants.begin(), constants.end(),
                  [&](const auto& constant) { return constant.first == name; }))
    bad_value(option, source, "repeats the name '" + name + "'");
  try {
    constants.emplace_back(name, read_array());
  } catch (const Error& e) {
    bad_value(option, source, "cannot be used: " + file + ": " + e.message());
  }
}

ExternalConstants parse_ext_constants(const std::string& option,
                                      const std::vector<std::string>& values) {
  ExternalConstants constants;
  for (const std::string& value : values) {
    // The first '=' ends the name, so a file name may contain more of them: "w=a=b.npy" names w
    // and reads a=b.npy.
    const std::size_t equals = value.find('=');
    if (equals == 0 || equals == std::string::npos || equals + 1 == value.size())
      bad_value(option, value, "is not NAME=FILE.npy");
    const std::string file = value.substr(equals + 1);
    // The lambda may hold file by reference because add_ext_constant calls it before returning and
    // does not keep it.
    add_ext_constant(option, value, value.substr(0, equals), file,
                     [&file] { return read_npy_file(file); }, constants);
  }
  return constants;
}

std::string skip_keys_help() {
  std::string help =
      "Comma-separated skip keys of the optimisation steps to leave out; the list replaces the "
      "default one, +KEY adds to it, and an empty one skips nothing (default: conv_mul4). Keys:";
  const char* separator = " ";
  for (const SkipKey& key : skip_keys()) {
    help += separator + std::string(key.key) + " (" + std::string(key.skips) + ")";
    separator = ", ";
  }
  return help;
}

void refuse_unknown_skip_keys(const std::string& option, const std::vector<std::string>& keys) {
  const auto all = skip_keys();
  std::string known;
  // The known keys are joined up front, as the message for the first unknown key lists them all.
  for (const SkipKey& each : all) known += (known.empty() ? "" : ", ") + std::string(each.key);
  for (const std::string& key : keys)
    if (std::none_of(all.begin(), all.end(), [&](const SkipKey& each) { return each.key == key; }))
      throw OptionError{option, "'" + key + "' is no skip key; the keys are " + known};
}

std::vector<std::string> parse_skip_keys(const std::string& option, const std::string& given) {
  std::vector<std::string> keys;
  for (std::string& key : split_text(given, ',')) {
    // A newline separates keys just as a comma does, so each part is split a second time. Empty
    // pieces are dropped, which lets stray separators pass.
    std::replace(key.begin(), key.end(), '\n', ',');
    for (std::string& each : split_text(key, ','))
      if (!each.empty()) keys.push_back(std::move(each));
  }
  // Keys written "+KEY" add to the default list; any plain key makes the
  // list the keys given.
  const bool adds_only = !keys.empty() && std::all_of(keys.begin(), keys.end(), [](const auto& key) {
    return key.starts_with('+');
  });
  // "+a,+b" starts from the default list, while "+a,b" starts from nothing and ends as a and b.
  // With no keys at all the list stays empty, so nothing is skipped.
  std::vector<std::string> list = adds_only ? default_skip_optimizations() : std::vector<std::string>{};
  for (const std::string& key : keys) {
    const std::string name = key.starts_with('+') ? key.substr(1) : key;
    // A key already in the list, from the defaults or given twice, is not added again; the order
    // of first appearance is kept.
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
  }
  // Checked only now, since the known keys are compared without the leading '+'.
  refuse_unknown_skip_keys(option, list);
  return list;
}

const std::vector<Choice>& choices() {
  // The values are the option table's, which the lines naming an option
  // read too.
  static const std::vector<Choice> kChoices = [] {
    std::vector<Choice> all;
    for (const OptionName& name : option_names())
      if (name.form == ValueForm::choice)
        all.push_back({name.flag, {name.values.begin(), name.values.end()}});
    return all;
  }();
  // Built once, on the first call, and kept until the program ends, so the references that
  // choice_values hands out stay valid.
  return kChoices;
}

const std::vector<std::string>& choice_values(std::string_view option) {
  for (const Choice& choice : choices())
    if (choice.option == option) return choice.values;
  raise_lookup_error("no option " + std::string(option) + " takes a value of a list");
}

// An option that takes no listed values ends in the lookup error of choice_values, not in an
// OptionError.
void refuse_unlisted_value(const std::string& option, const std::string& value) {
  const std::vector<std::string>& values = choice_values(option);
  if (std::find(values.begin(), values.end(), value) != values.end()) return;
  // The command-line parser's own words.
  std::string listed;
  for (const std::string& each : values) listed += (listed.empty() ? "" : ",") + each;
  throw OptionError{option, value + " not in {" + listed + "}"};
}

// "none" must itself be among the option's listed values to get past the check; it then comes back
// as no target.
std::optional<std::string> parse_panel_target(const std::string& option, const std::string& value) {
  refuse_unlisted_value(option, value);
  if (value == "none") return std::nullopt;
  return value;
}

std::string parse_samples(const std::string& option, const std::string& value) {
  // The added '' shows the user that the value given was empty.
  if (value.empty()) throw OptionError{option + " ''", "an empty path names no file"};
  return value;
}

// An empty path is reported before the clash with the missing memory plan, so a call with both
// problems names the path first.
void refuse_unusable_export_paths(const ExporterOptions& options) {
  if (options.save_map && options.save_map->empty())
    throw OptionError{option_named(Option::save_map, "''"), "an empty path names no file"};
  if (options.save_map && !options.mem_map)
    throw OptionError{option_named(Option::save_map),
                      option_named(Option::no_mem_map) +
                          " plans no memory, so there is no memory map to draw"};
}

// The span views a constant array of static lifetime, so callers may keep it.
std::span<const Unavailable> unavailable_options() { return kUnavailable; }

std::string unavailable_message(const Unavailable& option) {
  return "this option is not available in this version of the converter: " +
         std::string(option.missing);
}

}  // namespace bryndal::host
