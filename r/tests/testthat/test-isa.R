# The instruction-set path is chosen once per process, so each is tried in a
# child R with PVRANK_ISA set, against pvrank with the same setting.
test_that("every forced path gives pvrank's lines, or is refused with pvrank's words", {
  skip_on_os("windows")
  pvrank <- cli("PVRANK")
  golden <- golden_runs()
  sets <- c(lapply(golden, `[[`, "args"), list(
    c(200, 0, 10, 2000, 0.05, 1, 1, 42),  # uniform cells: the bulk fills and counts
    c(300, 0, 2, 8, 1e-4, 1, 1, 42),
    c(100, 5, 3, 40, 0.01, 1, 2.5, 9),
    c(100, 4, 1, 20, 0.05, 0, 1, 7)
  ))
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  script <- file.path(dir, "child.R")
  writeLines(c(
    "library(pvrank)",
    sprintf("sets <- %s", paste(deparse(sets), collapse = "")),
    "for (args in sets) {",
    "  cat(tryCatch(paste(do.call(pvrank_simulate, as.list(args)), collapse = ' '),",
    "               error = function(e) paste('error:', conditionMessage(e))), '\\n', sep = '')",
    "}",
    "design <- data.frame(noncentrality = c(0, 3), testCount = 3, refCount = 500, alpha = 0.05, independent = 1, df = 1)",
    "cat(tryCatch(paste(unlist(pvrank_study(design, 2000, jobs = 2)$summary), collapse = ' '),",
    "             error = function(e) paste('error:', conditionMessage(e))), '\\n', sep = '')"
  ), script)
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  lines <- list()
  for (isa in c("scalar", "avx2", "avx512", "neon", "sve", "sse9")) {
    env <- paste0("PVRANK_ISA=", isa)
    child <- system2(file.path(R.home("bin"), "Rscript"), shQuote(script), stdout = TRUE, stderr = FALSE,
                     env = c(paste0("R_LIBS=", shQuote(libs)), env), timeout = child_seconds)
    if (identical(attr(child, "status"), 124L)) stop("the child R did not finish within ", child_seconds, " s")
    expect_length(child, length(sets) + 1)
    expected <- lapply(sets, function(args) run_cli(pvrank, vapply(args, arg_text, ""), env))
    if (expected[[1]]$status == 2L) {
      # A path this machine cannot run, or no path at all.
      message <- sub("^pvrank: ", "", expected[[1]]$err)
      expect_identical(child, rep(paste("error:", message), length(sets) + 1), label = env)
    } else {
      expect_identical(child[seq_along(sets)], vapply(expected, function(e) paste(e$out, collapse = " "), ""),
                       label = env)
      expect_identical(child[seq_along(golden)], vapply(golden, function(g) paste(g$ranks, collapse = " "), ""),
                       label = env)
      lines[[isa]] <- child
    }
  }
  expect_true("scalar" %in% names(lines))
  # The study's table is the same on every path.
  for (isa in names(lines)) expect_identical(lines[[isa]], lines[["scalar"]], label = isa)
})
