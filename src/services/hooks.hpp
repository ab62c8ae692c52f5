// The callbacks a kernel's driver makes between its parallel phases, as the
// kernel sees them: plain function pointers over plain data, each returning
// a status. Nothing here knows Python; the Python faces implement the hooks
// (hooks_py.hpp) and keep the error of a failed call on their side, to raise
// it once the work is done.
//
// A hook is called on the driver's thread, one call at a time. An absent
// hook (no callable given) is never called: `present()` tells.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace qn {

// ok: go on. failed: stop the whole call now; the face holds the error.
enum class HookStatus : std::uint8_t { ok, failed };

using HookPoint = std::array<double, 3>;

// check(): its result is ignored.
struct CheckHook {
    HookStatus (*call)(void* context) = nullptr;
    void* context = nullptr;

    bool present() const noexcept { return call != nullptr; }
    HookStatus operator()() const { return call(context); }
};

// permutation(count): fills `order` with count distinct indices below count
// (checked by the hook).
struct PermutationHook {
    HookStatus (*call)(void* context, std::uint64_t count, std::vector<std::uint64_t>& order) = nullptr;
    void* context = nullptr;

    bool present() const noexcept { return call != nullptr; }
    HookStatus operator()(std::uint64_t count, std::vector<std::uint64_t>& order) const {
        return call(context, count, order);
    }
};

// tolerated(centres): one flag (0 or 1) per centre into `flags`.
struct ToleratedHook {
    HookStatus (*call)(void* context, std::span<const HookPoint> centres, std::vector<std::uint8_t>& flags) = nullptr;
    void* context = nullptr;

    bool present() const noexcept { return call != nullptr; }
    HookStatus operator()(std::span<const HookPoint> centres, std::vector<std::uint8_t>& flags) const {
        return call(context, centres, flags);
    }
};

// facing_away(centres, normals): one flag (0 or 1) per row into `flags`.
struct FacingAwayHook {
    HookStatus (*call)(void* context, std::span<const HookPoint> centres, std::span<const HookPoint> normals,
                       std::vector<std::uint8_t>& flags) = nullptr;
    void* context = nullptr;

    bool present() const noexcept { return call != nullptr; }
    HookStatus operator()(std::span<const HookPoint> centres, std::span<const HookPoint> normals,
                          std::vector<std::uint8_t>& flags) const {
        return call(context, centres, normals, flags);
    }
};

}  // namespace qn
