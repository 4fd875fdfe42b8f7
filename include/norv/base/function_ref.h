// FunctionRef: a non-owning reference to a callable, for callbacks that are
// only called during the call that receives them. Never allocates.
#ifndef NORV_BASE_FUNCTION_REF_H_
#define NORV_BASE_FUNCTION_REF_H_

#include <memory>
#include <type_traits>
#include <utility>

namespace norv::base {

template <typename Sig>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef> &&
                                                    std::is_invocable_r_v<R, F&, Args...>>>
  FunctionRef(F&& f)  // NOLINT: implicit, like a function pointer
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* obj, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(obj))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(obj_, std::forward<Args>(args)...); }

 private:
  void* obj_;
  R (*call_)(void*, Args...);
};

}  // namespace norv::base

#endif  // NORV_BASE_FUNCTION_REF_H_
