#include "support/requestscope.h"

#include <cstdlib>

extern char** environ;

namespace kiv {

namespace {
RequestScope* gCurrent = nullptr;
}  // namespace

RequestScope& ProcessScope() {
  // Never destroyed: values outside a request may be used until the very end.
  static RequestScope* scope = new RequestScope(true);
  return *scope;
}

RequestScope::RequestScope(bool) {}

RequestScope::RequestScope() : previous_(gCurrent) { gCurrent = this; }

RequestScope::~RequestScope() {
  // Newest first: a value may refer to one made before it.
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) slots_[*it].reset();
  if (gCurrent == this) gCurrent = previous_;
}

RequestScope& RequestScope::Current() { return gCurrent ? *gCurrent : ProcessScope(); }

size_t RequestScope::NewSlot() {
  static size_t next = 0;
  return next++;
}

RequestScope::Holder& RequestScope::Put(size_t slot, std::unique_ptr<Holder> value) {
  if (slots_.size() <= slot) slots_.resize(slot + 1);
  slots_[slot] = std::move(value);
  order_.push_back(slot);
  return *slots_[slot];
}

void RequestScope::SetEnvironment(std::vector<std::string> entries) {
  environment_ = std::move(entries);
  hasEnvironment_ = true;
}

namespace {

const std::string* FindEntry(const std::vector<std::string>& entries, std::string_view name) {
  for (const std::string& entry : entries)
    if (entry.size() > name.size() && entry[name.size()] == '=' &&
        std::string_view(entry).substr(0, name.size()) == name)
      return &entry;
  return nullptr;
}

}  // namespace

const char* RequestVariable(std::string_view name) {
  const RequestScope& scope = RequestScope::Current();
  if (scope.HasEnvironment())
    if (const std::string* entry = FindEntry(scope.Environment(), name))
      return entry->c_str() + name.size() + 1;
  return std::getenv(std::string(name).c_str());
}

const char* SettingValue(std::string_view name) { return std::getenv(std::string(name).c_str()); }

std::vector<std::string_view> RequestVariables() {
  std::vector<std::string_view> out;
  const RequestScope& scope = RequestScope::Current();
  if (scope.HasEnvironment())
    for (const std::string& entry : scope.Environment()) out.push_back(entry);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!scope.HasEnvironment() || !FindEntry(scope.Environment(), entry.substr(0, entry.find('='))))
      out.push_back(entry);
  }
  return out;
}

}  // namespace kiv
