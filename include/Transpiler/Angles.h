#pragma once
// Angles the decompositions and translation rules use, as the doubles nearest
// to them. In their own namespace so that a source opts in with
// `using namespace angle;`.
namespace Tavro3::angle {

constexpr double kPi = 3.141592653589793;
constexpr double kPi2 = 1.5707963267948966;
constexpr double kPi4 = 0.7853981633974483;
constexpr double k3Pi4 = 2.356194490192345;
constexpr double k3Pi2 = 4.71238898038469;
constexpr double k5Pi2 = 7.853981633974483;
constexpr double kTwoPi = 6.283185307179586;

}  // namespace Tavro3::angle
