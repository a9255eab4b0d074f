# What a study shows beside its result: the progress bar, and summary()'s digest.

design <- data.frame(noncentrality = c(0, 4), testCount = 3, refCount = c(12, 300), alpha = 0.05,
                     independent = c(1, 0), df = 1, label = c("null", "process"))

test_that("a progress bar when asked, also where standard error is not a terminal", {
  # testthat's standard error is a sink, as a batch job's is a file.
  shown <- capture.output(bar <- pvrank_study(design, 400, jobs = 1, progress = TRUE), type = "message")
  expect_match(paste(shown, collapse = "\n"), "pvrank study [", fixed = TRUE)
  quiet <- capture.output(none <- pvrank_study(design, 400, jobs = 1, progress = FALSE), type = "message")
  expect_identical(quiet, character())
  expect_identical(bar$summary, none$summary)
  expect_error(pvrank_study(design, 10, progress = NA), "progress must be TRUE or FALSE", fixed = TRUE)
})

test_that("summary() is a digest: per cell each estimate and half its interval", {
  result <- pvrank_study(design, 1000, seed = 3, jobs = 1)
  digest <- summary(result)
  s <- result$summary
  expect_s3_class(digest, "summary.pvrank_study")
  expect_identical(names(digest), c(names(design), "replicates", "mean_rank", "p_rank0"))
  for (name in c("mean_rank", "p_rank0")) {
    parts <- strsplit(digest[[name]], " (\u00b1|\\+/-) ")
    shown <- vapply(parts, function(p) as.numeric(p[1]), 0)
    half <- vapply(parts, function(p) as.numeric(p[2]), 0)
    width <- (s[[paste0(name, "_hi")]] - s[[paste0(name, "_lo")]]) / 2
    # Two significant digits of the half-width, the estimate to as many decimals.
    expect_equal(half, signif(width, 2), tolerance = 1e-9)
    expect_true(all(abs(shown - s[[name]]) <= 10^floor(log10(width) - 1) / 2 + 1e-12))
  }
  printed <- capture.output(print(digest))
  expect_match(printed[1], "pvrank study, 2 cells: each estimate (\u00b1|\\+/-) half the width of its 0.95 interval")
})
