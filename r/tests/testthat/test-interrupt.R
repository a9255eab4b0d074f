# A call that would run for ever (fills are accepted with probability about
# 1e-29), in a child R, interrupted with SIGINT as Ctrl-C would.
interrupt_child <- function(call) {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  start_file <- file.path(dir, "start")
  out_file <- file.path(dir, "out")
  err_file <- file.path(dir, "err")
  script <- file.path(dir, "child.R")
  # The child's pid, written whole, just before the call.
  writeLines(c(
    "library(pvrank)",
    sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(paste0(start_file, ".part"))),
    sprintf("file.rename(%s, %s)", deparse(paste0(start_file, ".part")), deparse(start_file)),
    sprintf("result <- tryCatch({%s; 'finished'}, interrupt = function(e) 'interrupted')", call),
    sprintf("writeLines(result, %s)", deparse(out_file))
  ), script)
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  system2(file.path(R.home("bin"), "Rscript"), shQuote(script), wait = FALSE,
          env = paste0("R_LIBS=", shQuote(libs)), stdout = FALSE, stderr = err_file)
  said <- function() if (file.exists(err_file)) paste(readLines(err_file), collapse = "\n") else ""

  # Generous bounds: a loaded machine starts R slowly.
  deadline <- Sys.time() + 120
  while (!file.exists(start_file)) {
    if (Sys.time() > deadline) stop("the child R did not start: ", said())
    Sys.sleep(0.05)
  }
  pid <- as.integer(readLines(start_file))
  # The call is under way once the child, which has nothing else left to do,
  # has spent 30 more clock ticks of processor time (0.3 s at Linux's 100 a
  # second): a small call runs on R's own thread, a study on its workers too.
  # Without /proc (not Linux) there is no such sign: a fixed wait instead.
  stat <- file.path("/proc", pid, "stat")
  ticks <- function() {
    if (!file.exists(stat)) stop("the child R ended before its call was under way: ", said())
    # utime and stime, fields 14 and 15, after the command's name in parentheses.
    fields <- strsplit(sub(".*\\) ", "", readLines(stat, warn = FALSE)), " ")[[1]]
    sum(as.numeric(fields[12:13]))
  }
  if (file.exists(stat)) {
    before <- ticks()
    while (ticks() < before + 30) {
      if (Sys.time() > deadline) {
        tools::pskill(pid, tools::SIGKILL)
        stop("the child R's call did not start")
      }
      Sys.sleep(0.02)
    }
  } else {
    Sys.sleep(1)
  }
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
