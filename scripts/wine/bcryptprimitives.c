/* Wine 8 has no bcryptprimitives.dll, and the Go runtime of the overlay
 * bridge takes its random bytes from ProcessPrng in that library (as every
 * Windows 10 machine provides). This stand-in, installed only into the test
 * Wine prefix, answers from BCryptGenRandom, which Wine implements. */
#include <windows.h>

typedef LONG NTSTATUS_;
__declspec(dllimport) NTSTATUS_ WINAPI BCryptGenRandom(void *alg, PUCHAR buf, ULONG len, ULONG flags);
#define SYSTEM_PREFERRED_RNG 0x00000002

__declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T len) {
  while (len > 0) {
    ULONG chunk = len > 0x10000000 ? 0x10000000 : (ULONG)len;
    if (BCryptGenRandom(NULL, data, chunk, SYSTEM_PREFERRED_RNG) != 0) return FALSE;
    data += chunk;
    len -= chunk;
  }
  return TRUE;
}
