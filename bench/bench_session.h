// The generated session of the window benchmarks: a session of n sites and
// two sexes, and its cohort data file of six parameter records (three age
// bands by two periods) per site and sex, each with a survival covariance so
// that every cohort gets analytical standard errors.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

std::filesystem::path Folder() {
  static const std::filesystem::path folder = [] {
    const auto path = std::filesystem::temp_directory_path() / ("velmora_execute_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    return path;
  }();
  return folder;
}

// A session of n sites (codes 1 to n) and two sexes, and its data file: one
// run of six records (three age bands by two periods) per site and sex.
std::string WriteSession(int n) {
  const std::string sName = "bench" + std::to_string(n);
  std::ofstream ini(Folder() / (sName + ".ini"), std::ios::binary);
  ini << "[ByVars]\nVar1=Site\nVar2=Sex\n[Site]\n";
  for (int s = 1; s <= n; ++s) ini << "Site " << s << "=" << s << "\n";
  ini << "[Sex]\nMale=1\nFemale=2\n";
  std::ofstream txt(Folder() / (sName + ".txt"), std::ios::binary);
  txt << "Site,Sex,Model,Validation,PeriodRef,Inc1,Inc2,Inc3,Inc4,Inc5,Inc6,Inc7,ShiftConst,ScaleConst,IncCov1_1,"
         "StartAge,EndAge,StartYear,EndYear,PropNotCured,Scale,Shape,AgeCoef,PeriodCoef,AgeRef";
  for (int i = 1; i <= 6; ++i)
    for (int j = i; j <= 6; ++j) txt << ",SurvCov" << i << "_" << j;
  txt << "\n";
  std::mt19937 random(12345);
  std::uniform_real_distribution<double> jitter(-0.05, 0.05);
  const int bands[3][2] = {{0, 44}, {45, 64}, {65, 87}};
  const int periods[2][2] = {{1890, 1989}, {1990, 2004}};
  for (int s = 1; s <= n; ++s) {
    for (int sex = 1; sex <= 2; ++sex) {
      for (int b = 0; b < 3; ++b) {
        for (int p = 0; p < 2; ++p) {
          char line[512];
          std::snprintf(line, sizeof line,
                        "%d,%d,Exponential,1,1990,%.4f,0,0,0,0,0,0,55,30,0.0016,%d,%d,%d,%d,%.4f,%.4f,%.4f,0.012,-0.02,60",
                        s, sex, 3.5 + jitter(random), bands[b][0], bands[b][1], periods[p][0], periods[p][1],
                        0.5 + 0.05 * b - 0.04 * p + jitter(random), 0.4 + jitter(random), 1.0 + jitter(random));
          txt << line;
          for (int i = 1; i <= 6; ++i)
            for (int j = i; j <= 6; ++j) txt << "," << (i == j ? 1e-4 : 2e-5);
          txt << "\n";
        }
      }
    }
  }
  return (Folder() / (sName + ".ini")).string();
}

}  // namespace
