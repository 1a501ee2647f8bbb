#include "appkit_standin/object.h"

#include <mutex>
#include <unordered_map>

namespace tirsano::appkit {
namespace {

struct Registry {
  std::mutex mutex;
  std::uint64_t next_serial = 1;
  std::unordered_map<std::uint64_t, Object*> live;
};

Registry& registry() {
  static Registry* instance = new Registry;  // never destroyed: objects may outlive static teardown
  return *instance;
}

}  // namespace

Object::Object() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  serial_ = reg.next_serial++;
  reg.live.emplace(serial_, this);
}

Object::~Object() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.live.erase(serial_);
}

void Object::retain() { count_.fetch_add(1); }

void Object::release() {
  if (count_.fetch_sub(1) == 1) delete this;
}

Object* find_live_object(std::uint64_t serial) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto it = reg.live.find(serial);
  return it == reg.live.end() ? nullptr : it->second;
}

std::size_t live_object_count() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  return reg.live.size();
}

}  // namespace tirsano::appkit
