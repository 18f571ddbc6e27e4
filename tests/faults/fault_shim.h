// Control of the fault injection layer (fault_shim.cpp) from a process that links it.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Rereads the VOSTREL_SHIM_* variables of the environment and starts afresh (counters,
// byte budget). Call it while no other thread of the process uses files.
void vostrel_shim_reload(void);
// Faults injected and blocks corrupted since the last reload.
int vostrel_shim_faults(void);
int vostrel_shim_corruptions(void);
// Whether the byte budget is spent (the faults have started).
int vostrel_shim_tripped(void);
// Bytes read from paths of VOSTREL_SHIM_COUNT_MATCH since the last reload.
long long vostrel_shim_bytes_counted(void);

#ifdef __cplusplus
}
#endif
