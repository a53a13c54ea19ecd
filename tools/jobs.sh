# Sourced by the build scripts: as many compile jobs as the machine has cores,
# but no more than memory allows (about 2 GiB per job under the sanitizers).
velmora_jobs() {
  local cores mem_kib by_mem
  cores=$(nproc)
  mem_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)
  by_mem=$(( mem_kib / (2 * 1024 * 1024) ))
  (( by_mem < 1 )) && by_mem=1
  (( cores < by_mem )) && echo "$cores" || echo "$by_mem"
}
