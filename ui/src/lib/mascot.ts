// The mascot's drawing on a 100 by 100 square, centre (50, 50); angles are degrees clockwise from
// the top. Every part is placed at the top of the circle, at (50, 6), and turned into place.

const rad = (deg: number) => (deg * Math.PI) / 180;
const point = (a: number, r: number) => [50 + r * Math.sin(rad(a)), 50 - r * Math.cos(rad(a))];
const f = (n: number) => Number(n.toFixed(3));

export function arc(r: number, from: number, to: number): string {
  const [x1, y1] = point(from, r);
  const [x2, y2] = point(to, r);
  return `M${f(x1)} ${f(y1)} A${r} ${r} 0 ${to - from > 180 ? 1 : 0} 1 ${f(x2)} ${f(y2)}`;
}

// Half the body's thickness along it: thin at the tail, widest at the neck.
export const halfWidth = (a: number) => 0.35 + 2.75 * Math.pow((a + 52) / 48, 0.55);

export const segmentAngles: number[] = [];
for (let i = 0; -52 + i * 1.4 <= -4 + 1e-9; i++) segmentAngles.push(f(-52 + i * 1.4));

export type Ridge = { angle: number; shift: number; size: number };
export const ridges: Ridge[] = [];
for (let i = 0; -46 + i * 3.2 <= -7 + 1e-9; i++) {
  const a = -46 + i * 3.2;
  const t = halfWidth(a);
  const size = Math.min(1.1, 0.35 + 0.3 * t);
  if (t > 1.6) {
    ridges.push({ angle: f(a), shift: -0.42 * t, size });
    ridges.push({ angle: f(a + 1.6), shift: 0.42 * t, size });
  } else {
    ridges.push({ angle: f(a), shift: 0, size });
  }
}

export function diamond(shift: number, s: number): string {
  const y = 6 + shift;
  return `${f(50)},${f(y - s)} ${f(50 + s)},${f(y)} ${f(50)},${f(y + s)} ${f(50 - s)},${f(y)}`;
}
