#pragma once

// Exact rank laws, where the model has one: cells with independent
// references. Process cells have none (their references are serially
// dependent), so their laws are estimated by simulation only.

#include <cstdint>
#include <string>
#include <vector>

#include "sim/simulation.h"

namespace pvrank::study {

// P(rank = j), j = 0 .. refCount, for testCount uniform test p-values among
// refCount independent uniform ones: C(t + r - 1 - j, t - 1) / C(t + r, t).
// Throws MemoryRefusal when refCount + 1 doubles would not fit.
std::vector<double> nullRankLaw(std::int32_t testCount, std::int32_t refCount);
// Why the law's refCount + 1 doubles should not be made here (limits.h's
// memoryRefusal); empty when they fit.
std::string nullRankLawRefusal(std::int32_t refCount);
// The law written into out[0 .. refCount], for an array the caller holds.
void fillNullRankLaw(std::int32_t testCount, std::int32_t refCount, double* out);

// The rank law of an independent-reference cell, any noncentrality, df,
// testCount, refCount and alpha (runs and seed are not read): the law of the
// rank of a fill given that its smallest p-value is at most alpha, as the
// program draws them. The 2^-32 grid of the deviates (sim/grid.h) is followed
// where it changes the law: the chances that a test or a reference p-value
// is at most alpha are counts of draws; a draw whose chi-square p-value is
// computed as 0 ranks ahead of every reference; and where the best test
// p-value may lie within the grid's first 2^10 steps (alpha within 64 of
// them, or the test group's best often there) the chance that a reference
// lies below it is the grid's, step by step. Elsewhere p-values are taken as
// continuous, which moves a probability by the order of refCount x 2^-32,
// and ties between a reference and the best test p-value are neglected, as
// the null law neglects them (with uniform test p-values they come about
// refCount x 2^-32 of the time). With uniform test p-values the law is the
// null law whatever alpha is.
//
// By adaptive Gauss-Kronrod quadrature over the best test p-value: the mean
// rank and P(rank = 0) within 1e-10 relative (about 1e-12 as measured),
// each probability of the law within about 1e-13. Milliseconds for refCount
// up to about 10^4; the law's cost grows with refCount, the moments' not.

// Why a cell has no exact law (process references, or parameters no run
// accepts), as one line; empty when it has one.
std::string exactLawProblem(const RunParameters& cell);
inline bool hasExactLaw(const RunParameters& cell) { return exactLawProblem(cell).empty(); }

// The law as refCount + 1 probabilities. Throws std::invalid_argument with
// exactLawProblem's message, or MemoryRefusal as nullRankLaw does.
std::vector<double> exactRankLaw(const RunParameters& cell);
// nullRankLawRefusal's rule, in the exact law's words.
std::string exactRankLawRefusal(std::int32_t refCount);
// The law written into out[0 .. refCount], for an array the caller holds;
// throws std::invalid_argument as exactRankLaw does.
void fillExactRankLaw(const RunParameters& cell, double* out);

// The mean rank and P(rank = 0), from integrals of their own (cheap for any
// refCount). Throws std::invalid_argument as exactRankLaw does.
struct ExactMoments {
  double meanRank = 0.0;
  double pRank0 = 0.0;
  double acceptance = 1.0;  // the chance that a fill is accepted, by the grid's chances
};
ExactMoments exactMoments(const RunParameters& cell);

}  // namespace pvrank::study
