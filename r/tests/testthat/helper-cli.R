# The command lines that the package must agree with: PVRANK and PVRANK_STUDY
# name the built executables (for example build/pvrank and build/pvrank-study
# of the repository); tests that need one are skipped without it.
cli <- function(variable) {
  path <- Sys.getenv(variable)
  if (!nzchar(path)) skip(paste(variable, "does not name an executable"))
  if (!file.exists(path)) stop(variable, " names a missing file: ", path)
  path
}

# Runs an executable, with environment settings env ("NAME=value"); its
# standard output lines, standard error and status.
run_cli <- function(path, args, env = character()) {
  err <- tempfile()
  on.exit(unlink(err))
  out <- suppressWarnings(system2(path, shQuote(args), stdout = TRUE, stderr = err, env = env,
                                  timeout = child_seconds))
  status <- if (is.null(attr(out, "status"))) 0L else attr(out, "status")
  if (status == 124L) stop(basename(path), " did not finish within ", child_seconds, " s")
  list(out = out, err = readLines(err), status = status)
}

# The shortest argument text that the command line reads as the same double.
arg_text <- function(x) {
  if (x == round(x) && abs(x) < 1e15) return(sprintf("%.0f", x))
  for (digits in 1:17) {
    text <- formatC(x, digits = digits, format = "g")
    if (as.numeric(text) == x) return(text)
  }
}
