# A call that would run for ever (fills are accepted with probability about
# 1e-29), in a child R, interrupted with SIGINT as Ctrl-C would.
interrupt_child <- function(call) {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  pid_file <- file.path(dir, "pid")
  out_file <- file.path(dir, "out")
  script <- file.path(dir, "child.R")
  writeLines(c(
    "library(pvrank)",
    sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(pid_file)),
    sprintf("result <- tryCatch({%s; 'finished'}, interrupt = function(e) 'interrupted')", call),
    sprintf("writeLines(result, %s)", deparse(out_file))
  ), script)
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  system2(file.path(R.home("bin"), "Rscript"), shQuote(script), wait = FALSE,
          env = paste0("R_LIBS=", shQuote(libs)), stdout = FALSE, stderr = FALSE)

  deadline <- Sys.time() + 60
  while (!file.exists(pid_file) || length(readLines(pid_file)) == 0) {
    if (Sys.time() > deadline) stop("the child R did not start")
    Sys.sleep(0.05)
  }
  pid <- as.integer(readLines(pid_file))
  Sys.sleep(1)  # well inside the call
  sent <- Sys.time()
  tools::pskill(pid, tools::SIGINT)
  while (!file.exists(out_file) && Sys.time() < sent + 30) Sys.sleep(0.02)
  waited <- as.numeric(Sys.time() - sent, units = "secs")
  if (!file.exists(out_file)) tools::pskill(pid, tools::SIGKILL)
  list(result = if (file.exists(out_file)) readLines(out_file) else "still running", seconds = waited)
}

test_that("Ctrl-C stops a long run or study with R's interrupt", {
  skip_on_os("windows")
  calls <- c(
    "pvrank_simulate(10, 0, 3, 12, 1e-30, 1, 1, 1)",
    paste("pvrank_study(data.frame(noncentrality = 0, testCount = 3, refCount = 12, alpha = 1e-30,",
          "independent = 1, df = 1), 1000, jobs = 2)")
  )
  for (call in calls) {
    got <- interrupt_child(call)
    expect_identical(got$result, "interrupted", label = call)
    # The engine checks about every 100 ms; the bound leaves room for a busy machine.
    expect_lt(got$seconds, 5)
  }
})
