#pragma once
#pragma GCC visibility push(default)

#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bryndal/error.h"

namespace bryndal {

// A plug-in object that may serve methods by composed name
// ("import_MY_OP", "export_my_op"). Plug-ins are asked before the built-in
// table, in the order they were given.
template <class Signature>
class UserOps {
 public:
  virtual ~UserOps() = default;
  // The method with this name, or an empty function when the plug-in has none.
  virtual std::function<Signature> find_method(std::string_view method_name) const = 0;
};

template <class Signature>
using UserOpsList = std::vector<std::shared_ptr<const UserOps<Signature>>>;

// The plug-in's method of that name, or an empty function. Every plug-in
// lookup goes through here: an empty plug-in pointer has no methods, and a
// lookup that throws counts as not found, so a faulty plug-in leaves the
// other plug-ins and the built-in table to serve. `Plugin` is
// UserOps<Signature> or a class derived from it.
template <class Plugin>
auto find_plugin_method(const std::shared_ptr<const Plugin>& plugin, std::string_view method_name)
    -> decltype(plugin->find_method(method_name)) {
  if (!plugin) return {};
  try {
    return plugin->find_method(method_name);
  } catch (const std::exception&) {
    return {};
  }
}

// The method of that name from the first plug-in in the list that has one,
// or an empty function.
template <class Plugin>
auto find_user_method(const std::vector<std::shared_ptr<const Plugin>>& plugins,
                      std::string_view method_name)
    -> decltype(find_plugin_method(plugins.front(), method_name)) {
  for (const auto& plugin : plugins)
    if (auto method = find_plugin_method(plugin, method_name)) return method;
  return {};
}

// The built-in table of one class's handlers, looked up by a composed name:
// prefix plus an operation name ("import_" + "CONV_2D"). The table is built
// once, when the owning module initialises, and never changes.
template <class Owner, class Signature>
class DispatchTable;

template <class Owner, class R, class... Args>
class DispatchTable<Owner, R(Args...)> {
 public:
  using Member = R (Owner::*)(Args...);

  DispatchTable(std::string prefix, std::initializer_list<std::pair<std::string_view, Member>> entries,
                Member fallback = nullptr)
      : prefix_(std::move(prefix)), fallback_(fallback) {
    for (const auto& [name, member] : entries) {
      if (!table_.emplace(std::string(name), member).second)
        throw Error(ErrorKind::value, "handler '" + std::string(name) + "' is listed twice");
    }
  }

  const std::string& prefix() const { return prefix_; }
  std::string method_name(std::string_view operation) const {
    return prefix_ + std::string(operation);
  }

  // The member registered under prefix + operation, or null. Entries are
  // keyed by the full method name.
  Member find(std::string_view operation) const {
    auto it = table_.find(method_name(operation));
    return it == table_.end() ? nullptr : it->second;
  }
  bool contains(std::string_view operation) const { return find(operation) != nullptr; }
  Member fallback() const { return fallback_; }

  // Registered method names, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> result;
    for (const auto& entry : table_) result.push_back(entry.first);
    return result;
  }

  // Calls the registered member, else the fallback; fails when there is neither.
  R call(Owner& owner, std::string_view operation, Args... args) const {
    Member member = find(operation);
    if (!member) member = fallback_;
    if (!member)
      throw Error(ErrorKind::lookup, "no handler named '" + method_name(operation) + "'",
                  std::string(operation));
    return (owner.*member)(std::forward<Args>(args)...);
  }

 private:
  std::string prefix_;
  std::map<std::string, Member, std::less<>> table_;
  Member fallback_;
};

}  // namespace bryndal

#pragma GCC visibility pop
