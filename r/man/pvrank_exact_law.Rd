\name{pvrank_exact_law}
\alias{pvrank_exact_law}
\title{Exact law of the rank with independent references}
\description{
The probabilities of ranks 0 to \code{ref_count} for a cell with independent
reference p-values: the law of \code{\link{pvrank_simulate}}'s result with
these values and \code{independent = 1}, whatever \code{runs} and
\code{seed}. The rank of a fill is taken given that its smallest p-value is
at most \code{alpha}, with the chances of the program's \eqn{2^{-32}}{2^-32}
grid of deviates, so that it describes what is simulated; by one-dimensional
quadrature over the best test p-value, each probability within about
\eqn{10^{-13}}{1e-13}. With \code{noncentrality = 0} it is
\code{\link{pvrank_null_law}(test_count, ref_count)} whatever \code{alpha}.
}
\usage{pvrank_exact_law(noncentrality, test_count, ref_count, alpha, df)}
\arguments{
  \item{noncentrality}{of the test statistics' chi-square law, 0 or more.}
  \item{test_count}{test-group p-values, 0 or more.}
  \item{ref_count}{reference-group p-values, 0 or more;
    \code{test_count + ref_count} from 1 to 2147483647.}
  \item{alpha}{the acceptance threshold of a fill.}
  \item{df}{degrees of freedom of the chi-square laws.}
}
\details{Arguments are read and refused as by \code{\link{pvrank_simulate}}.}
\value{A numeric vector of length \code{ref_count + 1}: element \code{j + 1}
is the probability of rank \code{j}.}
\examples{
law <- pvrank_exact_law(4, 1, 20, 0.05, 1)
sum(seq_along(law) * law) - 1
ranks <- pvrank_simulate(5000, 4, 1, 20, 0.05, 1, 1, 12345)
mean(ranks)
}
