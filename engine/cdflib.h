// Cumulative distribution routines of the chi-square and normal laws in the
// classic argument-by-pointer form: `which` names the unknown, the others are
// inputs, and results are written back through the pointers. Bad arguments are
// reported through `status` and `bound`, never by exception or process exit.
//
// status  0  result computed
//        -1  which out of range            bound 1 (below) or the largest code
//        -2  p out of range                bound 0 (low) or 1 (high)
//        -3  q <= 0 or q > 1               bound 0 (low) or 1 (high)
//        -4  x < 0 (cdfchi)                bound 0
//        -5  df <= 0 (cdfchi)              bound 0
//        -6  sd <= 0 (cdfnor)              bound 0
//         3  p + q differs from 1 by more than 3 machine epsilons
//                                          bound 0 when p + q < 0, else 1
//         1  the answer lies below the lower limit of its range   bound = that limit
//         2  the answer lies above the upper limit of its range   bound = 1e100
//        10  cdfchi: the chi-square distribution could not be evaluated
//            to the required accuracy
// The routines keep no state between calls.
#pragma once

// Machine constants of IEEE arithmetic. ipmpar(i), i = 1..10: integer base and
// digits, largest integer, single base, digits, smallest and largest exponent,
// then double digits, smallest and largest exponent; 0 outside 1..10.
int ipmpar(int* i);
// spmpar(1): machine epsilon 2^-52; spmpar(2): smallest positive normal number;
// spmpar(3) (and above): largest finite number.
double spmpar(int* i);

// Chi-square law with df degrees of freedom; p = P(X <= x), q = 1 - p.
// which 1: p and q from x and df; 2: x from p, q and df; 3: df from p, q and x
// (searched in [1e-100, 1e100]).
void cdfchi(int* which, double* p, double* q, double* x, double* df, int* status, double* bound);

// Normal law with the given mean and standard deviation.
// which 1: p and q from x; 2: x; 3: mean; 4: sd from p, q, x and mean. When no
// positive finite sd matches (the point lies on the wrong side of the mean, or
// p = 0.5), which 4 returns status 1 with bound 0, or status 2 with bound 1e100
// when the match is an infinite sd.
void cdfnor(int* which, double* p, double* q, double* x, double* mean, double* sd, int* status, double* bound);
