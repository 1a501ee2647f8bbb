#pragma once
// Counted objects of the stand-in toolkit: a reference count with the
// toolkit's ownership rules (a new object belongs to its creator; a container
// retains what it holds), and a registry of live objects so tests can see
// what was freed.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace tirsano::appkit {

class Object {
 public:
  Object();
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  void retain();
  // Frees the object when the last reference goes.
  void release();
  long retain_count() const { return count_.load(); }
  // Unique for the process's life, never reused (addresses are).
  std::uint64_t serial() const { return serial_; }

 protected:
  virtual ~Object();

 private:
  std::atomic<long> count_{1};
  std::uint64_t serial_;
};

// The live object with this serial, or nullptr once it was freed.
Object* find_live_object(std::uint64_t serial);
std::size_t live_object_count();

// One strong reference; copying retains, destruction releases.
template <class T>
class Ref {
 public:
  Ref() = default;
  // Takes over a reference the caller already owns.
  static Ref adopt(T* object) {
    Ref ref;
    ref.object_ = object;
    return ref;
  }
  static Ref retain(T* object) {
    if (object) object->retain();
    return adopt(object);
  }

  Ref(const Ref& other) : object_(other.object_) {
    if (object_) object_->retain();
  }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() {
    if (object_) object_->release();
  }

  T* get() const { return object_; }
  // Hands the reference to the caller, who must release it.
  T* detach() { return std::exchange(object_, nullptr); }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

template <class T, class... Args>
Ref<T> make(Args&&... args) {
  return Ref<T>::adopt(new T(std::forward<Args>(args)...));
}

}  // namespace tirsano::appkit
