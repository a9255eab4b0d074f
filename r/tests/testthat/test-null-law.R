test_that("the null law is C(t + r - 1 - j, t - 1) / C(t + r, t)", {
  for (counts in list(c(3, 12), c(1, 4), c(7, 0), c(5, 30))) {
    t <- counts[1]
    r <- counts[2]
    j <- 0:r
    expect_equal(pvrank_null_law(t, r), choose(t + r - 1 - j, t - 1) / choose(t + r, t), tolerance = 1e-14)
  }
})

test_that("without test p-values every rank is refCount", {
  expect_identical(pvrank_null_law(0, 3), c(0, 0, 0, 1))
})

test_that("the null law refuses counts as pvrank does", {
  cases <- list(
    list(list(-1, 4), "testCount must not be negative: '-1'"),
    list(list(2, -4), "refCount must not be negative: '-4'"),
    list(list(0, 0), "testCount + refCount must be at least 1: '0' + '0'"),
    list(list(2.5, 4), "testCount must be a whole number: '2.5'"),
    list(list(2, NA), "refCount is not a number: 'NA'")
  )
  for (case in cases) expect_error(do.call(pvrank_null_law, case[[1]]), case[[2]], fixed = TRUE)
})
