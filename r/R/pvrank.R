# Refusals from the engine are raised again as errors of the user's call.
refusing <- function(call, expr) {
  tryCatch(expr, error = function(e) stop(simpleError(conditionMessage(e), call)))
}

pvrank_simulate <- function(runs, noncentrality, test_count, ref_count, alpha,
                            independent, df, seed) {
  refusing(sys.call(), simulate_run(runs, noncentrality, test_count, ref_count,
                                    alpha, independent, df, seed))
}

pvrank_study <- function(design, replicates, seed = 1, jobs = NULL, burn_in = NULL) {
  call <- sys.call()
  if (!is.data.frame(design)) {
    stop(simpleError("design must be a data.frame", call))
  }
  columns <- lapply(design, function(column) {
    if (is.factor(column)) as.character(column) else column
  })
  table <- refusing(call, study_table(columns, replicates, seed, jobs, burn_in))
  read.csv(text = table)
}

pvrank_null_law <- function(test_count, ref_count) {
  refusing(sys.call(), null_law(test_count, ref_count))
}
