/* The floor of the signed-in page as a FastCGI program (Debian libfcgi):
 * on every request the same board files as KivWEB's page are opened and
 * read -- config.ra and config.kiv, the caller's users.bbs record (its
 * password checksum against the uip cookie), her websess.dat record (node
 * and record; the floor does not hash the secret), and the board and web
 * nodes of useron.bbs -- and the same bytes are written. The parts of the
 * page that come from no file are read once from the template named by
 * FLOOR_TEMPLATE: the text before the welcome line and after the count.
 * The board is the directory FLOOR_BOARD.
 * cc -O2 -o signedin-floor signedin-floor.c -lfcgi
 * With -DFLOOR_CGI it is a CGI program instead (one request, standard
 * output, no libfcgi): the floor of bench/request-phases.
 * cc -O2 -DFLOOR_CGI -o signedin-floor-cgi signedin-floor.c */
#ifdef FLOOR_CGI
#include <stdio.h>
typedef FILE FCGX_Stream;
typedef struct { FCGX_Stream *out; char **envp; int done; } FCGX_Request;
#define FCGX_PutS(s, out) fputs((s), (out))
#define FCGX_PutChar(c, out) fputc((c), (out))
#define FCGX_FPrintF fprintf
#define FCGX_GetParam(name, envp) getenv(name)
#define FCGX_Init() ((void)0)
#define FCGX_InitRequest(r, sock, flags) ((r)->out = stdout, (r)->envp = NULL, (r)->done = 0)
#define FCGX_Accept_r(r) ((r)->done++ ? -1 : 0)
#define FCGX_Finish_r(r) fflush((r)->out)
#else
#include <fcgiapp.h>
#endif
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static char *head, *tail;

static char *read_all(const char *name, size_t *size) {
  int fd = open(name, O_RDONLY);
  if (fd < 0) return NULL;
  off_t n = lseek(fd, 0, SEEK_END);
  char *b = malloc((size_t)n + 1);
  if (pread(fd, b, (size_t)n, 0) != n) { free(b); close(fd); return NULL; }
  b[n] = 0;
  close(fd);
  if (size) *size = (size_t)n;
  return b;
}

static int read_at(const char *name, off_t at, void *buf, size_t n) {
  int fd = open(name, O_RDONLY);
  if (fd < 0) return 0;
  ssize_t got = pread(fd, buf, n, at);
  close(fd);
  return got == (ssize_t)n;
}

static long cookie(const char *header, const char *name) {
  size_t len = strlen(name);
  for (const char *p = header; p && (p = strstr(p, name)); p += len)
    if ((p == header || p[-1] == ' ' || p[-1] == ';') && p[len] == '=') return atol(p + len + 1);
  return -1;
}

static unsigned u32(const unsigned char *b) { return b[0] | b[1] << 8 | b[2] << 16 | (unsigned)b[3] << 24; }

/* A Pascal string field: length byte, then the text; escaped as the site does. */
static void put_esc(FCGX_Stream *out, const unsigned char *field, int max) {
  int n = field[0] < max ? field[0] : max - 1;
  for (int i = 1; i <= n; ++i) {
    unsigned char c = field[i];
    if (c == '<') FCGX_PutS("&lt;", out);
    else if (c == '>') FCGX_PutS("&gt;", out);
    else if (c == '&') FCGX_PutS("&amp;", out);
    else if (c == '"') FCGX_PutS("&quot;", out);
    else if (c == '\'') FCGX_PutS("&#39;", out);
    else if (c < 32) FCGX_PutChar(' ', out);
    else FCGX_PutChar(c, out);
  }
}

static int list_nodes(FCGX_Stream *out, int fd, int first) {
  unsigned char rec[214];
  int shown = 0;
  for (int node = first; node < first + 9; ++node) {
    if (pread(fd, rec, sizeof rec, (off_t)(node - 1) * 214) != (ssize_t)sizeof rec) break;
    int blank = 1;
    for (int i = 1; i <= rec[0] && i < 36; ++i) if (rec[i] != ' ') blank = 0;
    if (blank || (rec[72] == 0 && u32(rec + 206) == 0)) continue;
    ++shown;
    FCGX_FPrintF(out, "<tr><td>%d</td><td>", node);
    put_esc(out, rec, 36);
    if (rec[36]) { FCGX_PutS(" <span class=\"alias\">(", out); put_esc(out, rec + 36, 36); FCGX_PutS(")</span>", out); }
    FCGX_PutS("</td><td>", out);
    put_esc(out, rec + 75, 26);
    FCGX_PutS("</td><td>", out);
    put_esc(out, rec + 103, 11);
    time_t t = (time_t)(int)u32(rec + 210);
    struct tm tm;
    localtime_r(&t, &tm);
    FCGX_FPrintF(out, "</td><td>%02d:%02d</td></tr>\r\n", tm.tm_hour, tm.tm_min);
  }
  return shown;
}

int main(void) {
  size_t size;
  char *tmpl = read_all(getenv("FLOOR_TEMPLATE"), &size);
  char *mark = tmpl ? strstr(tmpl, "\n@@\n") : NULL;
  if (!mark) { fputs("signedin-floor: no template\n", stderr); return 1; }
  *mark = 0;
  head = tmpl;
  tail = mark + 4;
  const char *board = getenv("FLOOR_BOARD");
  if (board && chdir(board) != 0) return 1;
  FCGX_Request r;
  FCGX_Init();
  FCGX_InitRequest(&r, 0, 0);
  while (FCGX_Accept_r(&r) >= 0) {
    free(read_all("config.ra", NULL));
    free(read_all("config.kiv", NULL));
    const char *cookies = FCGX_GetParam("HTTP_COOKIE", r.envp);
    long uin = cookie(cookies, "uin"), uip = cookie(cookies, "uip"), uir = cookie(cookies, "uir");
    unsigned char user[1016], sess[48];
    if (uir < 0 || uin < 1000 || !read_at("msgbase/users.bbs", uir * 1016, user, sizeof user) ||
        u32(user + 383) != (unsigned)uip ||
        !read_at("websess.dat", (uin - 1000) * 48, sess, sizeof sess) || u32(sess) != (unsigned)uin ||
        u32(sess + 4) != (unsigned)uir) {
      FCGX_PutS("Content-type: text/html\r\n\r\nnot logged on\r\n", r.out);
      FCGX_Finish_r(&r);
      continue;
    }
    FCGX_PutS(head, r.out);
    FCGX_PutS("<p>Welcome back, ", r.out);
    put_esc(r.out, user, 36);
    FCGX_PutS(" of ", r.out);
    put_esc(r.out, user + 36, 26);
    FCGX_FPrintF(r.out, ". This is call %u for you.</p>\r\n", u32(user + 456));
    FCGX_PutS("<table class=\"list\">\r\n<thead><tr><th>Node</th><th>Name</th><th>From</th>"
              "<th>Doing</th><th>Since</th></tr></thead>\r\n<tbody>\r\n", r.out);
    int shown = 0, fd = open("useron.bbs", O_RDONLY);
    if (fd >= 0) {
      shown = list_nodes(r.out, fd, 1) + list_nodes(r.out, fd, 1000);
      close(fd);
    }
    FCGX_FPrintF(r.out, "</tbody></table>\r\n<p>%d callers are online.</p>\r\n", shown);
    FCGX_PutS(tail, r.out);
    FCGX_Finish_r(&r);
  }
  return 0;
}
