# The exact runs of the repository's tests/golden_runs.txt (golden_runs.txt
# here links to it; R CMD build copies it into the package): each run's eight
# arguments and the lines pvrank prints.
golden_runs <- function() {
  lines <- readLines(test_path("golden_runs.txt"))
  lines <- lines[nzchar(trimws(lines)) & !startsWith(lines, "#")]
  words <- function(text) if (nzchar(trimws(text))) as.numeric(strsplit(trimws(text), " +")[[1]]) else numeric()
  lapply(lines, function(line) {
    colon <- regexpr(":", line, fixed = TRUE)
    list(args = words(substr(line, 1, colon - 1)), ranks = as.integer(words(substring(line, colon + 1))))
  })
}
