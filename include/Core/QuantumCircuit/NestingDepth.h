#pragma once
// How deep circuits and programs may nest. Copying, expanding, walking and
// destroying a nested circuit recurse once per level, so the depth is bounded
// where nodes are added: 16 levels need well under 256 KiB of stack for every
// one of those operations, also in builds whose frames carry sanitizer
// redzones, and are far beyond what a program needs.
#include <cstdint>

namespace Tavro3 {

// A circuit or program without nested circuits or programs has depth 1; one
// that holds a node of depth d has depth at least d + 1.
constexpr std::uint32_t kMaxNestingDepth = 16;

// The depth of a container that receives a node of `child_depth`: child_depth
// + 1, or, when that exceeds kMaxNestingDepth, the one-line error report
// naming `function` and a runtime error "circuits and programs nest at most 16
// levels deep.".
std::uint32_t nested_depth(std::uint32_t child_depth, const char* function);

}  // namespace Tavro3
