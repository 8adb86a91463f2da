// The pass objects a Transpiler owns.
#include "Transpiler/DefaultTranspilationPasses.h"

namespace Tavro3 {

DefaultTranspilationPasses::DefaultTranspilationPasses()
    : init_pass("default", 1),
      layout_pass("default", 1),
      routing_pass("default", 1),
      basic_translation_pass("default", 1),
      pre_optimization_pass("pre", 1),
      post_optimization_pass("post", 1),
      scheduling_pass("default", 1) {}

}  // namespace Tavro3
