/* A CPU-bound guest program of VFP code for the interpreter's benchmark:
 * matrix multiplies in single and in double precision, each product scaled
 * back into the next round's operand, the numbers made from integers by
 * conversion; it prints the bits of a sum of everything it computed.
 * Freestanding, built for the hard-float VFP. */
#define N 16

#include "bench_games.h"

static float fa[N * N], fb[N * N], fc[N * N];
static double da[N * N], db[N * N], dc[N * N];

static void multiply_f(float* c, const float* a, const float* b) {
    for (int i = 0; i < N; i++)
        for (int j = 0; j < N; j++) {
            float s = 0;
            for (int k = 0; k < N; k++) s += a[i * N + k] * b[k * N + j];
            c[i * N + j] = s;
        }
}

static void multiply_d(double* c, const double* a, const double* b) {
    for (int i = 0; i < N; i++)
        for (int j = 0; j < N; j++) {
            double s = 0;
            for (int k = 0; k < N; k++) s += a[i * N + k] * b[k * N + j];
            c[i * N + j] = s;
        }
}

void bench_main(unsigned rounds) {
    unsigned seed = 12345;
    for (int i = 0; i < N * N; i++) {
        seed = seed * 1664525u + 1013904223u;
        int v = (int)(seed >> 20) - 2048;
        fa[i] = (float)v / 2048.0f;
        da[i] = (double)v / 2048.0;
        seed = seed * 1664525u + 1013904223u;
        v = (int)(seed >> 20) - 2048;
        fb[i] = (float)v / 2048.0f;
        db[i] = (double)v / 2048.0;
    }
    float fsum = 0;
    double dsum = 0;
    for (unsigned round = 0; round < rounds; round++) {
        multiply_f(fc, fa, fb);
        multiply_d(dc, da, db);
        // The product, scaled down, is the next round's right operand.
        for (int i = 0; i < N * N; i++) {
            fb[i] = fc[i] * 0.25f - fb[i] * 0.5f;
            db[i] = dc[i] * 0.25 - db[i] * 0.5;
        }
        fsum += fc[round % (N * N)];
        dsum += dc[round % (N * N)];
    }
    union {
        float f;
        unsigned u;
    } fu = {fsum};
    union {
        double d;
        unsigned u[2];
    } du = {dsum};
    char line[] = "checksum 00000000 0000000000000000\n";
    put_hex(line + 9, fu.u);
    put_hex(line + 18, du.u[1]);
    put_hex(line + 26, du.u[0]);
    bench_write(line, sizeof line - 1);
}
