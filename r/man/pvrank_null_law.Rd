\name{pvrank_null_law}
\alias{pvrank_null_law}
\title{Exact null law of the rank}
\description{
The probabilities of ranks 0 to \code{ref_count} when \code{test_count} uniform
test p-values stand among \code{ref_count} independent uniform reference
p-values: \eqn{P(j) = C(t + r - 1 - j, t - 1) / C(t + r, t)} for \eqn{t}
test and \eqn{r} reference p-values. It is the law of
\code{\link{pvrank_simulate}}'s result with \code{noncentrality = 0} and
\code{independent = 1}, whatever \code{alpha}.
}
\usage{pvrank_null_law(test_count, ref_count)}
\arguments{
  \item{test_count}{test-group p-values, 0 or more (with none, every rank is
    \code{ref_count}).}
  \item{ref_count}{reference-group p-values, 0 or more;
    \code{test_count + ref_count} from 1 to 2147483647.}
}
\details{Arguments are read and refused as by \code{\link{pvrank_simulate}}.}
\value{A numeric vector of length \code{ref_count + 1}: element \code{j + 1}
is the probability of rank \code{j}.}
\examples{
law <- pvrank_null_law(3, 12)
sum(law)
ranks <- pvrank_simulate(5000, 0, 3, 12, 0.05, 1, 1, 12345)
barplot(rbind(tabulate(ranks + 1, 13) / length(ranks), law), beside = TRUE,
        names.arg = 0:12, legend.text = c("simulated", "exact null law"))
}
