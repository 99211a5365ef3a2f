// A move-only holder of one callable.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace Common {

// Type-erases a callable behind a heap-allocated CallableBase, so one that can be moved but not
// copied, such as a lambda owning a unique_ptr, fits too. A call passes from operator() here to
// the virtual one in Callable.
template <class ResultType, class... Args>
class UniqueFunction {
public:
    class CallableBase {
    public:
        virtual ~CallableBase() = default;
        virtual ResultType operator()(Args&&...) = 0;
    };

    template <typename Functor>
    class Callable final : public CallableBase {
    public:
        explicit Callable(Functor&& functor) : function(std::move(functor)) {}
        ResultType operator()(Args&&... args) override { return function(std::forward<Args>(args)...); }

    private:
        Functor function;
    };

    UniqueFunction() = default;

    // The constraint keeps this template from taking a UniqueFunction argument, which would
    // otherwise be wrapped in a second holder instead of moved.
    template <typename Functor>
        requires(!std::is_same_v<std::remove_cvref_t<Functor>, UniqueFunction>)
    UniqueFunction(Functor&& functor)
        : callable(std::make_unique<Callable<std::remove_cvref_t<Functor>>>(
              std::remove_cvref_t<Functor>(std::forward<Functor>(functor)))) {}

    UniqueFunction(UniqueFunction&&) noexcept = default;
    UniqueFunction& operator=(UniqueFunction&&) noexcept = default;
    UniqueFunction(const UniqueFunction&) = delete;
    UniqueFunction& operator=(const UniqueFunction&) = delete;

    // Needs a held callable: the pointer is null after default construction or a move out, so test
    // operator bool first.
    ResultType operator()(Args&&... args) const { return (*callable)(std::forward<Args>(args)...); }

    explicit operator bool() const noexcept { return static_cast<bool>(callable); }

private:
    std::unique_ptr<CallableBase> callable;
};

} // namespace Common
