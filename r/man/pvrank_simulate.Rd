\name{pvrank_simulate}
\alias{pvrank_simulate}
\title{Simulate the rank of the best test p-value among reference p-values}
\description{
Runs replicates of the pvrank simulation: each fills \code{test_count}
test-group and \code{ref_count} reference-group p-values, fills again until the
smallest p-value is at most \code{alpha}, and gives how many reference p-values
rank ahead of the best test p-value. The result equals, value for value, the
lines that the \command{pvrank} command line prints for the same eight
arguments.
}
\usage{
pvrank_simulate(runs, noncentrality, test_count, ref_count, alpha,
                independent, df, seed)
}
\arguments{
  \item{runs}{number of replicates, the length of the result; 0 or less gives
    \code{integer(0)}.}
  \item{noncentrality}{noncentrality of the test statistics' chi-square law, at
    most 2147483648; when its magnitude is at most \eqn{2^{-126}}{2^-126} the test
    p-values are plain uniforms.}
  \item{test_count}{test-group p-values per fill, 0 or more.}
  \item{ref_count}{reference-group p-values per fill, 0 or more;
    \code{test_count + ref_count} from 1 to 2147483647.}
  \item{alpha}{a fill is accepted when its smallest p-value is at most
    \code{alpha}; 0 or more, and at least \eqn{2^{-126}}{2^-126} unless test p-values
    come from the chi-square law.}
  \item{independent}{nonzero (or \code{TRUE}): independent uniform reference
    p-values; 0 (or \code{FALSE}): upper-tail p-values of an
    Ornstein-Uhlenbeck process.}
  \item{df}{degrees of freedom of both chi-square laws, from 0.1 to 1e10; not
    read when the test p-values are plain uniforms.}
  \item{seed}{generator seed; a negative value seeds with its 32-bit two's
    complement pattern.}
}
\details{
Each argument is a single number. Integer arguments (\code{runs},
\code{test_count}, \code{ref_count}, \code{independent}, \code{seed}) accept a
whole double (\code{1e5} is 100000) and refuse a fraction (\code{2.5}) or a
value outside the signed 32-bit range; a logical is 1 or 0. \code{NA},
\code{NaN}, \code{Inf}, text, dates and other classed values, and vectors of
any other length than 1 are refused, with the words \command{pvrank-study}
and the Python package use for the same values. Every input that \command{pvrank}
refuses stops with \command{pvrank}'s message (without its \code{"pvrank: "}
prefix), which names the parameter as \command{pvrank} does, for example
\code{testCount}. A record set, or an array of ranks, larger than the machine's memory is
refused before the run starts.

The run takes place outside R's thread and can be interrupted (Ctrl-C or
SIGINT) at any time: it stops within about 100 ms with R's interrupt
condition. Some valid runs take very long, for example a tiny \code{alpha}
with few records, since fills repeat until one is accepted.
}
\value{An integer vector of \code{max(runs, 0)} ranks, in order.}
\seealso{\code{\link{pvrank_null_law}} for the exact law of the rank under the
null, \code{\link{pvrank_study}} for studies over many parameter sets.}
\examples{
pvrank_simulate(8, 0, 3, 12, 0.05, 1, 1, 12345)
ranks <- pvrank_simulate(2000, 2, 3, 12, 0.05, TRUE, 1, 1)
table(ranks)
}
