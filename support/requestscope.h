// Per-request state. Everything a request may change lives in a
// RequestLocal<T>: its value is made on first use inside the current
// RequestScope and destroyed with it, so a process serving many requests
// starts each one as a new process would, and a new piece of state cannot
// be forgotten by a list of resets. What may outlive a request is only a
// cache that checks what it holds (see ARCHITECTURE.md).
//
// Outside any scope (tools, unit tests) the values live in one scope that
// lasts as long as the process.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

class RequestScope {
 public:
  RequestScope();  // becomes the current scope; the one before comes back at the end
  ~RequestScope();  // destroys the values, newest first
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

  static RequestScope& Current();

  // The request's own environment ("NAME=value" entries), when it has one:
  // a FastCGI request's parameters. Without it the process environment is
  // the request's (CGI).
  void SetEnvironment(std::vector<std::string> entries);
  bool HasEnvironment() const { return hasEnvironment_; }
  const std::vector<std::string>& Environment() const { return environment_; }

  struct Holder {
    virtual ~Holder() = default;
  };
  Holder* Find(size_t slot) const { return slot < slots_.size() ? slots_[slot].get() : nullptr; }
  Holder& Put(size_t slot, std::unique_ptr<Holder> value);

  static size_t NewSlot();

 private:
  explicit RequestScope(bool processScope);
  friend RequestScope& ProcessScope();

  RequestScope* previous_ = nullptr;
  std::vector<std::unique_ptr<Holder>> slots_;
  std::vector<size_t> order_;  // slots in the order their values were made
  std::vector<std::string> environment_;
  bool hasEnvironment_ = false;
};

template <typename T>
class RequestLocal {
 public:
  using Maker = T (*)();
  explicit RequestLocal(Maker make = nullptr) : make_(make), slot_(RequestScope::NewSlot()) {}
  RequestLocal(const RequestLocal&) = delete;
  RequestLocal& operator=(const RequestLocal&) = delete;

  T& Get() const {
    RequestScope& scope = RequestScope::Current();
    if (auto* h = scope.Find(slot_)) return static_cast<Value*>(h)->value;
    auto made = make_ ? std::make_unique<Value>(make_) : std::make_unique<Value>();
    return static_cast<Value&>(scope.Put(slot_, std::move(made))).value;
  }
  // The value when this request has made one; never makes it (safe where
  // nothing may be allocated).
  T* Peek() const {
    auto* h = RequestScope::Current().Find(slot_);
    return h ? &static_cast<Value*>(h)->value : nullptr;
  }
  T& operator*() const { return Get(); }
  T* operator->() const { return &Get(); }

 private:
  struct Value final : RequestScope::Holder {
    Value() : value() {}
    explicit Value(Maker make) : value(make()) {}
    T value;
  };
  Maker make_;
  size_t slot_;
};

// The request's variable name: from its own environment when it has one
// and the name is there, else from the process environment (a FastCGI
// backend's own settings, as a CGI program finds them beside the request's
// variables); nullptr when not set.
const char* RequestVariable(std::string_view name);
// A setting: from the process environment only (a FastCGI backend's own,
// read at its start), whatever variables a request brings.
const char* SettingValue(std::string_view name);
// Every "NAME=value" entry of the request's environment, then those of the
// process environment that it does not name.
std::vector<std::string_view> RequestVariables();

}  // namespace kiv
