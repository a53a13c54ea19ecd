# Reference coefficients for the engine's incidence-fit tests, from R's glm.
# The counts files come from the test itself:
#   VELMORA_GLM_COUNTS_OUT=/some/folder build/test/tests/engine/test_engine_estimate_test
#   Rscript tools/glm_reference.R /some/folder > tests/engine/golden/glm_reference.inc
# The design is the engine's: intercept, ln age (0 as 0.5, 85+ as 85) or the
# powers 1 to 6 of (age - 55) / 30, then the birth-cohort groups of the width
# from the first cohort, the last cohort folded into the last group, and the
# reference group (14 of width 5, 7 of width 10) left out.
args <- commandArgs(trailingOnly = TRUE)
folder <- args[1]
for (model in c("exponential", "polynomial")) {
  d <- read.csv(file.path(folder, paste0(model, ".csv")), header = FALSE, colClasses = "character")
  age <- as.numeric(sub("\\+$", "", d$V1)); year <- as.numeric(d$V2)
  cases <- as.numeric(d$V3); pop <- as.numeric(d$V4)
  cohort <- year - age; first <- min(cohort); span <- max(cohort) - first
  for (width in c(5, 10)) {
    groups <- ceiling(span / width)
    g <- pmin((cohort - first) %/% width + 1, groups)
    reference <- min(if (width == 5) 14 else 7, groups)
    if (model == "exponential") {
      A <- cbind(1, ifelse(age == 0, log(0.5), log(age)))
    } else {
      z <- (age - 55) * (1 / 30)
      A <- cbind(1, z, z^2, z^3, z^4, z^5, z^6)
    }
    G <- sapply(setdiff(seq_len(groups), reference), function(k) as.numeric(g == k))
    X <- cbind(A, G)
    fit <- suppressWarnings(glm(cbind(cases, pop - cases) ~ X - 1, family = binomial))
    kept <- setdiff(seq_len(groups), reference)
    empty <- sapply(kept, function(k) sum(cases[g == k]) == 0)
    coef <- unname(coef(fit))
    values <- sprintf("%.17g", coef)
    values[ncol(A) + which(empty)] <- "kSep"
    emptyGroups <- which(sapply(seq_len(groups), function(k) sum(cases[g == k]) == 0))
    born <- first + width * (emptyGroups - 1)
    warn <- paste0("The fit is separated in the cohort group", if (length(emptyGroups) > 1) "s " else " ",
                   paste0(emptyGroups, " (born ", born, "-", born + width - 1, ")", collapse = ", "))
    cat(sprintf("{\"%s width %d\", %s, %d, {%s}, \"%s\"},\n", model, width,
                if (model == "exponential") "true" else "false", width, paste(values, collapse = ", "), warn))
  }
}
