/* A Windows program that uses pvn.dll the way the system's programs do:
 * it loads the DLL at run time and takes its functions by export ordinal.
 * It checks that every name of pvn.def sits at its ordinal, then reads the
 * demo node's feed flow and tank level in one group and prints them, and
 * turns a status into text. Given a node name (one that a pvnd serves, as
 * the configuration says), the same group reads that node's feed flow
 * too, through the remote transport. Exit code 0 when all of that worked. */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "pvn.h"
#include "pvn_ordinals.h"

typedef Group *(*define_group_fn)(uint16_t, uint16_t);
typedef uint32_t (*define_ntf_fn)(Group *, const char *, const char *, const char *, const DbAddress *);
typedef void (*group_fn)(Group *);
typedef uint16_t (*get_float_fn)(Group *, uint32_t, float *);
typedef uint16_t (*get_error_fn)(Group *, uint32_t);
typedef int32_t (*get_fls_fn)(int16_t, char *, int16_t);

static HMODULE library;
static int failures;

/* void (*)(void) converts to any function pointer type without a warning. */
typedef void (*any_fn)(void);

static any_fn by_ordinal(unsigned ordinal) {
  return (any_fn)(void *)GetProcAddress(library, MAKEINTRESOURCEA(ordinal));
}

static void fail(const char *what) {
  printf("FAILED: %s\n", what);
  ++failures;
}

int main(int argc, char **argv) {
  library = LoadLibraryA("pvn.dll");
  if (library == NULL) {
    printf("FAILED: pvn.dll does not load (error %lu)\n", (unsigned long)GetLastError());
    return 1;
  }

  size_t count = sizeof pvn_ordinals / sizeof pvn_ordinals[0];
  size_t i;
  for (i = 0; i < count; ++i) {
    any_fn named = (any_fn)(void *)GetProcAddress(library, pvn_ordinals[i].name);
    any_fn numbered = by_ordinal(pvn_ordinals[i].ordinal);
    if (named == NULL || numbered != named) {
      printf("FAILED: %s is not export ordinal %u\n", pvn_ordinals[i].name, pvn_ordinals[i].ordinal);
      ++failures;
    }
  }
  printf("exports: %u names checked at their ordinals\n", (unsigned)count);

  define_group_fn define_group = (define_group_fn)by_ordinal(1);
  group_fn delete_group = (group_fn)by_ordinal(2);
  define_ntf_fn define_ntf = (define_ntf_fn)by_ordinal(3);
  group_fn lookup = (group_fn)by_ordinal(14);
  group_fn read = (group_fn)by_ordinal(15);
  group_fn wait = (group_fn)by_ordinal(20);
  get_error_fn get_error = (get_error_fn)by_ordinal(21);
  get_float_fn get_float = (get_float_fn)by_ordinal(22);
  get_fls_fn get_fls = (get_fls_fn)by_ordinal(32);
  if (!define_group || !delete_group || !define_ntf || !lookup || !read || !wait || !get_error || !get_float ||
      !get_fls) {
    fail("a function of the group read is missing");
    return 1;
  }

  Group *g = define_group(1, 0);
  if (g == NULL) {
    fail("pvn_define_group");
    return 1;
  }
  uint32_t flow = define_ntf(g, "DEMO", "FT101", "F_CV", NULL);
  uint32_t level = define_ntf(g, "DEMO", "LT101", "F_CV", NULL);
  uint32_t unknown = define_ntf(g, "DEMO", "NOSUCH", "F_CV", NULL);
  const char *remote_node = argc > 1 ? argv[1] : NULL;
  uint32_t remote = remote_node != NULL ? define_ntf(g, remote_node, "FT101", "F_CV", NULL) : PVN_NO_HANDLE;
  if (flow == PVN_NO_HANDLE || level == PVN_NO_HANDLE || unknown == PVN_NO_HANDLE ||
      (remote_node != NULL && remote == PVN_NO_HANDLE)) {
    fail("pvn_define_ntf");
  }
  lookup(g);
  wait(g);
  read(g);
  wait(g);
  float v = 0;
  uint16_t status = get_float(g, flow, &v);
  if (status != 0) {
    printf("FAILED: DEMO:FT101.F_CV status %u\n", status);
    ++failures;
  } else {
    printf("DEMO:FT101.F_CV %g\n", v);
  }
  status = get_float(g, level, &v);
  if (status != 0) {
    printf("FAILED: DEMO:LT101.F_CV status %u\n", status);
    ++failures;
  } else {
    printf("DEMO:LT101.F_CV %g\n", v);
  }
  if (remote_node != NULL) {
    status = get_float(g, remote, &v);
    if (status != 0) {
      printf("FAILED: %s:FT101.F_CV status %u (item %u)\n", remote_node, status, get_error(g, remote));
      ++failures;
    } else {
      printf("%s:FT101.F_CV %g (remote)\n", remote_node, v);
    }
  }
  status = get_error(g, unknown);
  if (status == 0) fail("an unknown tag reads without an error");
  char text[200] = "";
  if (get_fls((int16_t)status, text, (int16_t)sizeof text) != 1 || text[0] == '\0') {
    printf("FAILED: no text for status %u\n", status);
    ++failures;
  } else {
    printf("DEMO:NOSUCH.F_CV status %u: %s\n", status, text);
  }
  delete_group(g);
  FreeLibrary(library);
  printf(failures == 0 ? "ok\n" : "%d failures\n", failures);
  return failures == 0 ? 0 : 1;
}
