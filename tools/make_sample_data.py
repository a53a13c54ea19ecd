#!/usr/bin/env python3
"""Writes Velmora's sample session: data/data.ini and data/data.txt.

The values are made up, but shaped like real cohort parameters: a power-of-age
(Exponential) or logistic-polynomial (Polynomial) incidence model per cohort,
and a mixture cure model of relative survival per age band and calendar period,
with covariance matrices that are symmetric and positive definite. See
data/README.md for how each value is chosen.

Usage: python3 tools/make_sample_data.py [output folder]   (default: data)
"""

import math
import os
import random
import sys

SITES = [("Stomach", 18), ("Colon and Rectum", 21), ("Lung and Bronchus", 22),
         ("Melanoma of the Skin", 25), ("Breast", 26), ("Prostate", 28)]
SEXES = [("Male", 1), ("Female", 2)]
RACES = [("White", 1), ("Black", 2), ("Asian or Pacific Islander", 3)]

VALIDATION = {
    1: "Validated: parameters checked against the registry's observed survival and incidence.",
    2: "Validated with reservations: few cases at ages under 45.",
    12: "Not validated: fewer than 50 cases in some periods; use the indices with care.",
}

# Site-wide shapes of the models.
#   model: "E" power of age (Inc1 = the power), "P" logistic polynomial
#   pi: proportion not cured, scale and shape of the Weibull term of the uncured
SITE_MODELS = {
    18: dict(model="E", power=3.0, pi=0.78, scale=0.85, shape=0.95),
    21: dict(model="E", power=3.3, pi=0.48, scale=0.42, shape=1.05),
    22: dict(model="E", power=3.6, pi=0.88, scale=0.95, shape=0.90),
    25: dict(model="P", poly=[-6.9, 1.8, -0.9, 0.25, 0.05, -0.02, 0.004], pi=0.16, scale=0.22, shape=1.10),
    26: dict(model="P", poly=[-6.2, 2.4, -1.2, 0.35, 0.08, -0.03, 0.005], pi=0.30, scale=0.14, shape=1.20),
    28: dict(model="E", power=4.6, pi=0.24, scale=0.16, shape=1.15),
}

# The cohorts: site, sex, race, age bands, periods, validation code, trend.
# Bands and periods lay the records out as the engine reads them: age bands
# one after another, each listing the same periods. An EndYear of 2004 stands
# for the prevalence year.
BANDS_3 = [(0, 44), (45, 64), (65, 87)]
BANDS_4 = [(0, 39), (40, 54), (55, 69), (70, 87)]
BANDS_2 = [(0, 49), (50, 87)]
BANDS_1 = [(0, 87)]
PERIODS_3 = [(1890, 1984), (1985, 1994), (1995, 2004)]
PERIODS_2 = [(1890, 1989), (1990, 2004)]
PERIODS_1 = [(1890, 2004)]

COHORTS = [
    (18, 1, 1, BANDS_1, PERIODS_1, 1, 0),
    (18, 2, 1, BANDS_2, PERIODS_1, 2, 0),
    (21, 1, 1, BANDS_3, PERIODS_3, 1, 1),
    (21, 1, 2, BANDS_3, PERIODS_3, 1, 1),
    (21, 2, 1, BANDS_3, PERIODS_3, 1, 1),
    (21, 2, 2, BANDS_3, PERIODS_3, 2, 1),
    (22, 1, 1, BANDS_3, PERIODS_2, 1, 0),
    (22, 1, 2, BANDS_3, PERIODS_2, 1, 0),
    (22, 2, 1, BANDS_3, PERIODS_2, 1, 0),
    (22, 2, 2, BANDS_3, PERIODS_2, 2, 0),
    (25, 1, 1, BANDS_2, PERIODS_2, 1, 0),
    (25, 2, 1, BANDS_2, PERIODS_2, 12, 0),
    (26, 2, 1, BANDS_4, PERIODS_3, 1, 1),
    (26, 2, 2, BANDS_4, PERIODS_3, 1, 1),
    (28, 1, 1, BANDS_3, PERIODS_3, 1, 0),
    (28, 1, 2, BANDS_3, PERIODS_3, 2, 0),
]

PERIOD_REF = 1990.0


def ar1_covariance(sds, rho):
    """Covariance with correlations rho^|i-j| (positive definite for |rho| < 1)."""
    n = len(sds)
    return [[sds[i] * sds[j] * rho ** abs(i - j) for j in range(n)] for i in range(n)]


def cholesky(matrix):
    """Lower factor of a symmetric matrix; raises ValueError unless it is positive definite."""
    n = len(matrix)
    low = [[0.0] * n for _ in range(n)]
    for i in range(n):
        for j in range(i + 1):
            s = matrix[i][j] - sum(low[i][k] * low[j][k] for k in range(j))
            if i == j:
                if s <= 0.0:
                    raise ValueError("matrix is not positive definite")
                low[i][i] = math.sqrt(s)
            else:
                low[i][j] = s / low[j][j]
    return low


def number(value):
    """A plain decimal text (no exponent), at most fifteen decimals, no trailing zeros."""
    text = "%.15f" % value
    text = text.rstrip("0").rstrip(".")
    return "0" if text in ("-0", "") else text


def fields():
    names = ["Site", "Sex", "Race", "Model", "Validation", "RaceCoef", "PeriodRef"]
    names += ["Inc%d" % k for k in range(1, 8)]
    names += ["ShiftConst", "ScaleConst", "TrendBest", "CTTrend"]
    names += ["IncCov%d_%d" % (i, j) for i in range(1, 8) for j in range(i, 8)]
    names += ["StartAge", "EndAge", "StartYear", "EndYear"]
    names += ["PropNotCured", "Scale", "Shape", "AgeCoef", "PeriodCoef", "AgeRef"]
    names += ["SurvCov%d_%d" % (i, j) for i in range(1, 7) for j in range(i, 7)]
    return names


def cohort_records(rng, site, sex, race, bands, periods, validation, trend):
    shape = SITE_MODELS[site]
    race_coef = {1: 0.0, 2: 0.22, 3: -0.08}[race]
    # Women survive most sites a little better.
    sex_shift = -0.04 if sex == 2 else 0.0
    if shape["model"] == "E":
        inc = [shape["power"] + rng.uniform(-0.15, 0.15)] + [0.0] * 6
        inc_cov = ar1_covariance([0.04] + [0.01] * 6, 0.0)
    else:
        inc = [c + rng.uniform(-0.05, 0.05) * abs(c) for c in shape["poly"]]
        inc_cov = ar1_covariance([0.08, 0.06, 0.05, 0.04, 0.02, 0.01, 0.005], 0.3)
    cholesky(inc_cov)
    ct_trend = 0.012 if trend else 0.0

    records = []
    for b, (start_age, end_age) in enumerate(bands):
        for p, (start_year, end_year) in enumerate(periods):
            # Older bands are cured less often; later periods more often.
            pi = shape["pi"] + 0.05 * b - 0.04 * p + sex_shift + rng.uniform(-0.02, 0.02)
            pi = min(max(pi, 0.05), 0.97)
            scale = shape["scale"] * (1.0 + 0.08 * b - 0.05 * p) * (1.0 + rng.uniform(-0.05, 0.05))
            shp = shape["shape"] + rng.uniform(-0.05, 0.05)
            age_coef = 0.012 + rng.uniform(-0.003, 0.003)
            period_coef = -0.015 + rng.uniform(-0.004, 0.004)
            age_ref = (start_age + end_age) / 2.0
            # Survival covariance: correlated estimates of the five fitted
            # parameters; the reference age is fixed, with a tiny variance of
            # its own and no covariance.
            surv_cov = ar1_covariance([0.02, 0.015, 0.03, 0.002, 0.002], 0.25)
            surv_cov = [row + [0.0] for row in surv_cov] + [[0.0] * 5 + [1e-8]]
            cholesky(surv_cov)
            values = {
                "Site": site, "Sex": sex, "Race": race,
                "Model": "Exponential" if shape["model"] == "E" else "Polynomial",
                "Validation": validation, "RaceCoef": race_coef, "PeriodRef": PERIOD_REF,
                "ShiftConst": 55, "ScaleConst": 30, "TrendBest": 1 if trend else 0, "CTTrend": ct_trend,
                "StartAge": start_age, "EndAge": end_age, "StartYear": start_year, "EndYear": end_year,
                "PropNotCured": pi, "Scale": scale, "Shape": shp, "AgeCoef": age_coef,
                "PeriodCoef": period_coef, "AgeRef": age_ref,
            }
            for k in range(7):
                values["Inc%d" % (k + 1)] = inc[k]
            for i in range(7):
                for j in range(i, 7):
                    values["IncCov%d_%d" % (i + 1, j + 1)] = inc_cov[i][j]
            for i in range(6):
                for j in range(i, 6):
                    values["SurvCov%d_%d" % (i + 1, j + 1)] = surv_cov[i][j]
            records.append(values)
    return records


def write_session(folder):
    lines = ["; Velmora sample session: three grouping variables and their codes",
             "; in the cohort data file data.txt (made by tools/make_sample_data.py).",
             "[ByVars]", "Var1=Site", "Var2=Sex", "Var3=Race", "", "[Site]"]
    lines += ["%s=%d" % s for s in SITES]
    lines += ["", "[Sex]"] + ["%s=%d" % s for s in SEXES]
    lines += ["", "[Race]"] + ["%s=%d" % s for s in RACES]
    lines += ["", "[Validation]"] + ["%d=%s" % (k, v) for k, v in sorted(VALIDATION.items())]
    with open(os.path.join(folder, "data.ini"), "w", newline="\n") as out:
        out.write("\n".join(lines) + "\n")


def write_data(folder):
    rng = random.Random(20240607)
    names = fields()
    with open(os.path.join(folder, "data.txt"), "w", newline="\n") as out:
        out.write(",".join(names) + "\n")
        for cohort in COHORTS:
            for values in cohort_records(rng, *cohort):
                texts = []
                for name in names:
                    value = values[name]
                    texts.append(value if isinstance(value, str) else
                                 str(value) if isinstance(value, int) else number(value))
                out.write(",".join(texts) + "\n")


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "data")
    os.makedirs(folder, exist_ok=True)
    write_session(folder)
    write_data(folder)


if __name__ == "__main__":
    main()
