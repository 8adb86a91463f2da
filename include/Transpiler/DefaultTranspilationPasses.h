/*
 * Holds one object per transpiler pass, with two separate optimisation pass objects (pre and
 * post); the constructor sets them up and the owner's run list refers to these members.
 */
#pragma once
// The pass objects a Transpiler owns; its run list points into them.
#include "Transpiler/BasicTranslationPass.h"
#include "Transpiler/InitPass.h"
#include "Transpiler/LayoutPass.h"
#include "Transpiler/OptimizationPass.h"
#include "Transpiler/RoutingPass.h"
#include "Transpiler/SchedulingPass.h"

namespace Tavro3 {

class DefaultTranspilationPasses {
public:
    DefaultTranspilationPasses();
    virtual ~DefaultTranspilationPasses() = default;
    // Copying is deleted so that pointers into these members never silently refer to another
    // object's passes.
    DefaultTranspilationPasses(const DefaultTranspilationPasses&) = delete;
    DefaultTranspilationPasses& operator=(const DefaultTranspilationPasses&) = delete;

    InitPass init_pass;
    LayoutPass layout_pass;
    RoutingPass routing_pass;
    BasicTranslationPass basic_translation_pass;
    OptimizationPass pre_optimization_pass;
    OptimizationPass post_optimization_pass;
    SchedulingPass scheduling_pass;
};

}  // namespace Tavro3
