# The figures of a recorded 1 kHz tone at 48 kHz, from `sox ... -t dat -`
# (time, left, right): the peak of both channels, and the median over 10 ms
# blocks of the left channel of its level and its THD+N (the rms of what a
# sine fit leaves over the block's rms). Each block is fitted at the pitch
# the phases of its neighbours give, since drift control trims the pitch a
# little; the median keeps a cycle a loaded machine drops from deciding.
# Prints: peak level thd+n blocks.
# fit(from, f): least squares of sin, cos and an offset at f cycles per sample
# over the block at `from`; sets A (amplitude), P (phase at the block's start), R (residual energy), E (energy).
function fit(from, f,   i, t, s1, c1, m11, m12, m13, m22, m23, m33, v1, v2, v3, d, a, b, k, e) {
  m11 = m12 = m13 = m22 = m23 = m33 = v1 = v2 = v3 = 0
  for (i = 0; i < B; i++) { t = 2 * pi * f * i; s1 = sin(t); c1 = cos(t)
    m11 += s1 * s1; m12 += s1 * c1; m13 += s1; m22 += c1 * c1; m23 += c1; m33 += 1
    v1 += x[from + i] * s1; v2 += x[from + i] * c1; v3 += x[from + i] }
  d = m11 * (m22 * m33 - m23 * m23) - m12 * (m12 * m33 - m23 * m13) + m13 * (m12 * m23 - m22 * m13)
  a = (v1 * (m22 * m33 - m23 * m23) - m12 * (v2 * m33 - m23 * v3) + m13 * (v2 * m23 - m22 * v3)) / d
  b = (m11 * (v2 * m33 - m23 * v3) - v1 * (m12 * m33 - m23 * m13) + m13 * (m12 * v3 - v2 * m13)) / d
  k = (m11 * (m22 * v3 - v2 * m23) - m12 * (m12 * v3 - v2 * m13) + v1 * (m12 * m23 - m22 * m13)) / d
  R = 0; E = 0
  for (i = 0; i < B; i++) { t = 2 * pi * f * i; e = x[from + i] - a * sin(t) - b * cos(t) - k; R += e * e; E += x[from + i] * x[from + i] }
  A = sqrt(a * a + b * b); P = atan2(b, a)
}
function median(v, count,   i, j, t) {
  for (i = 1; i < count; i++) for (j = i; j > 0 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
  return count % 2 ? v[(count - 1) / 2] : (v[count / 2 - 1] + v[count / 2]) / 2 }
BEGIN { pi = atan2(0, -1); f0 = 1000 / 48000; B = 480; n = 0; peak = 0 }
/^;/ { next }
{ for (c = 2; c <= 3; c++) { y = $c < 0 ? -$c : $c; if (y > peak) peak = y }
  x[n++] = $2 }
END {
  blocks = int(n / B)
  if (blocks < 3) { print 0, 0, 1, 0; exit }
  # Block phases at the nominal pitch, unwrapped: their slope is the pitch
  # the varispeed's trim gives each block.
  for (b = 0; b < blocks; b++) { fit(b * B, f0); ph[b] = P - 2 * pi * f0 * b * B }
  for (b = 1; b < blocks; b++) { while (ph[b] - ph[b - 1] > pi) ph[b] -= 2 * pi; while (ph[b] - ph[b - 1] < -pi) ph[b] += 2 * pi }
  m = 0
  for (b = 1; b + 1 < blocks; b++) {
    f = f0 + (ph[b + 1] - ph[b - 1]) / (2 * pi * 2 * B)
    fit(b * B, f); amp[m] = A; thd[m] = E > 0 ? sqrt(R / E) : 1; m++ }
  printf "%.6f %.5f %.6f %d\n", peak, median(amp, m), median(thd, m), m
}
