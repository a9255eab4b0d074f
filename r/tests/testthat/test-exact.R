signal <- data.frame(noncentrality = 4, testCount = 2L, refCount = 30, alpha = 0.05, independent = 1, df = 1)

test_that("the exact law is the null law at noncentrality 0 and agrees with the simulation", {
  for (alpha in c(1, 0.05, 1e-9)) {
    expect_equal(pvrank_exact_law(0, 3, 12, alpha, 1), pvrank_null_law(3, 12), tolerance = 1e-13)
  }
  law <- pvrank_exact_law(4, 2, 30, 0.05, 1)
  expect_length(law, 31)
  ranks <- pvrank_simulate(40000, 4, 2, 30, 0.05, 1, 1, 7)
  observed <- tabulate(ranks + 1, 31) / length(ranks)
  expect_true(all(abs(observed - law) <= 5 * sqrt(law * (1 - law) / length(ranks)) + 1e-4))
  expect_error(pvrank_exact_law(4, 2, 30, -1, 1), "alpha must not be negative")
})

test_that("exact = TRUE fills independent cells from their law and runs process cells", {
  design <- rbind(signal, transform(signal, independent = 0))
  result <- pvrank_study(design, 500, exact = TRUE)
  expect_equal(result$summary$se_method, c("exact", "overlapping_batch_means"))
  expect_equal(result$summary$replicates, c(0, 500))
  law <- pvrank_exact_law(4, 2, 30, 0.05, 1)
  expect_equal(result$summary$mean_rank[1], sum(0:30 * law), tolerance = 1e-9)
  expect_equal(result$summary$exact_p_rank0[1], law[1], tolerance = 1e-9)
  expect_true(all(result$histogram$independent == 0))
  expect_error(pvrank_study(design, 500, exact = NA), "exact must be TRUE or FALSE")
})

test_that("the grid is one warning", {
  design <- rbind(transform(signal, alpha = 1e-12), transform(signal, alpha = 1e-10))
  expect_warning(pvrank_study(design, 1, exact = TRUE), "alpha 1e-12 is close to the 2\\^-32 resolution.*and 1 more cell ")
  expect_silent(pvrank_study(signal, 1, exact = TRUE))
})
