// The boot screen's animated dot field: two rings of light travel out from the centre and settle
// into a still halo when the screen leaves.
import { useEffect, useRef } from "react";

const G = (x: number, w: number) => Math.exp(-((x / w) ** 2));
const clamp = (x: number, lo = 0, hi = 1) => Math.min(hi, Math.max(lo, x));
const S = (a: number, b: number, x: number) => {
  const t = clamp((x - a) / (b - a));
  return t * t * (3 - 2 * t);
};

interface Dot {
  x: number;
  y: number;
  v: number;
  d: number;
}

export function DotField({ leaving, failed, reduced }: { leaving: boolean; failed: boolean; reduced: boolean }) {
  const ref = useRef<HTMLCanvasElement>(null);
  const live = useRef({ leaving, failed, reduced });
  live.current = { leaving, failed, reduced };
  const kick = useRef<() => void>(() => undefined);

  useEffect(() => {
    const canvas = ref.current;
    if (!canvas) return;
    const ctx = canvas.getContext("2d");
    if (!ctx) return;
    let W = 0;
    let H = 0;
    let s = 1;
    let dots: Dot[] = [];
    let phase = 1.8;
    let k = 0;
    let last = 0;
    let raf = 0;
    let sprite: HTMLCanvasElement | null = null;
    let colors = { dot: "#8d9cac", hi: "#2e95ff", text: "#201d1d" };

    const layout = () => {
      const box = canvas.getBoundingClientRect();
      W = box.width;
      H = box.height;
      s = clamp(Math.min(W / 736, H / 340), 0.85, 1.5);
      canvas.parentElement?.style.setProperty("--boot-scale", String(s));
      const dpr = Math.min(window.devicePixelRatio || 1, 2);
      canvas.width = Math.max(1, Math.round(W * dpr));
      canvas.height = Math.max(1, Math.round(H * dpr));
      ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
      const q = W / s;
      const narrow = q < 440;
      const X = Math.max(narrow ? 11 : 12, q / 90);
      const half = Math.ceil(q / (2 * X));
      dots = [];
      for (let c = -half; c <= half; c++) {
        for (let r = -11; r <= 10; r++) {
          const x = c * X;
          const y = r * X;
          const v = S(0.95, 1.45, Math.hypot(x / (narrow ? 106 : 123), y / 43)) * G(x, 0.43 * q) * G(y, 107) * (1 - S(81, 119, y));
          if (v < 0.009) continue;
          dots.push({ x, y, v, d: Math.hypot(x / (narrow ? 0.87 : 1), 1.65 * y) });
        }
      }
      const cs = getComputedStyle(canvas);
      colors = {
        dot: cs.getPropertyValue("--boot-dot-color").trim() || "#8d9cac",
        hi: cs.getPropertyValue("--boot-highlight-color").trim() || "#2e95ff",
        text: cs.color || "#201d1d",
      };
      sprite = document.createElement("canvas");
      sprite.width = sprite.height = 48;
      const sc = sprite.getContext("2d");
      if (sc) {
        const g = sc.createRadialGradient(24, 24, 0, 24, 24, 24);
        g.addColorStop(0, colors.text);
        g.addColorStop(1, "transparent");
        sc.fillStyle = g;
        sc.fillRect(0, 0, 48, 48);
      }
    };

    const draw = () => {
      ctx.clearRect(0, 0, W, H);
      ctx.save();
      ctx.translate(W / 2, 0.47 * H);
      ctx.scale(s, s);
      const rings = [0, 0.5].map((j) => {
        const p = (((phase / 7 + j) % 1) + 1) % 1;
        return { radius: 77 + 302 * p, strength: Math.sin(Math.PI * p) };
      });
      for (const dot of dots) {
        let wave = 0;
        for (const r of rings) wave += (G(dot.d - r.radius, 13) + 0.18 * G(dot.d - r.radius + 24, 34)) * r.strength;
        const rest = 0.36 * G(dot.d - 170, 25);
        const I = ((1 - k) * wave + k * rest) * dot.v;
        const square = (size: number, alpha: number, color: string) => {
          if (alpha < 0.009) return;
          ctx.globalAlpha = alpha;
          ctx.fillStyle = color;
          ctx.fillRect(dot.x - size / 2, dot.y - size / 2, size, size);
        };
        square(2.3 * 0.62, dot.v * (0.13 - 0.04 * k), colors.dot);
        if (I > 0.22 && sprite) {
          const a = clamp(0.16 * (I - 0.16));
          if (a >= 0.009) {
            ctx.globalAlpha = a;
            ctx.drawImage(sprite, dot.x - 9.5, dot.y - 9.5, 19, 19);
          }
        }
        const size = 2.3 * (0.8 + 0.92 * clamp(I));
        square(size, clamp(1.4 * I), colors.text);
        if (I > 0.4) square(Math.max(1, 0.48 * size), clamp(1.6 * (I - 0.4)), colors.hi);
      }
      ctx.restore();
      ctx.globalAlpha = 1;
    };

    const target = () => (live.current.leaving ? 1 : 0);
    const settled = () => live.current.leaving && k === 1;
    const running = () => !document.hidden && !live.current.failed && !live.current.reduced && !settled();

    const frame = (t: number) => {
      raf = 0;
      if (!running()) return;
      if (last === 0 || t - last >= 1000 / 30) {
        const dt = last === 0 ? 0 : Math.min((t - last) / 1000, 0.075);
        last = t;
        const tg = target();
        k += (tg - k) * Math.min(1, 4.8 * dt);
        if (Math.abs(tg - k) < 0.001) k = tg;
        phase += 0.8 * dt * (1 - 0.94 * k);
        draw();
      }
      raf = requestAnimationFrame(frame);
    };

    const start = () => {
      if (live.current.reduced) {
        phase = 1.8;
        k = target();
        draw();
        return;
      }
      if (!raf && running()) {
        last = 0;
        raf = requestAnimationFrame(frame);
      }
    };
    kick.current = start;

    layout();
    draw();
    start();
    const ro =
      typeof ResizeObserver !== "undefined"
        ? new ResizeObserver(() => {
            layout();
            draw();
          })
        : null;
    ro?.observe(canvas);
    const onVis = () => start();
    document.addEventListener("visibilitychange", onVis);
    return () => {
      if (raf) cancelAnimationFrame(raf);
      ro?.disconnect();
      document.removeEventListener("visibilitychange", onVis);
    };
  }, []);

  useEffect(() => {
    kick.current();
  }, [leaving, failed, reduced]);

  return <canvas ref={ref} className="boot-field" aria-hidden="true" />;
}
