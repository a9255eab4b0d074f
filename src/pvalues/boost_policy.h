#pragma once

#include <boost/math/policies/policy.hpp>

namespace pvrank {

// The one Boost.Math policy of the program. It is passed explicitly to every
// distribution and special function instead of being set with the BOOST_MATH_*
// macros, so no translation unit can end up with a different default.
//
// Nothing may throw or print inside the simulation loop: the adapters rule out
// bad arguments before calling in, so domain, pole, overflow and rounding
// errors only leave errno behind; an evaluation error (a series or a root
// search short of full precision) keeps Boost's best estimate, which is what a
// p-value wants. Doubles stay doubles: promoting them to long double would make
// results depend on the platform's long double.
using MathPolicy = boost::math::policies::policy<
    boost::math::policies::domain_error<boost::math::policies::errno_on_error>,
    boost::math::policies::pole_error<boost::math::policies::errno_on_error>,
    boost::math::policies::overflow_error<boost::math::policies::errno_on_error>,
    boost::math::policies::rounding_error<boost::math::policies::errno_on_error>,
    boost::math::policies::evaluation_error<boost::math::policies::ignore_error>,
    boost::math::policies::indeterminate_result_error<boost::math::policies::ignore_error>,
    boost::math::policies::promote_float<false>,
    boost::math::policies::promote_double<false>>;

}  // namespace pvrank
