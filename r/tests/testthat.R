library(testthat)
library(pvrank)

test_check("pvrank")
