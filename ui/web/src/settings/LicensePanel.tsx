// The open-source licences: the inventory made at build time, loaded only when this section opens.
import { useEffect, useMemo, useState } from "react";
import { errorText } from "../state/store";
import { licenseEntries, licenseGroupsNote, matchesLicense, type LicenseEntry, type LicenseInventory } from "./licenses";

export default function LicensePanel() {
  const [inv, setInv] = useState<LicenseInventory | null>(null);
  const [error, setError] = useState("");
  const [query, setQuery] = useState("");
  const [open, setOpen] = useState("");
  useEffect(() => {
    let alive = true;
    import("virtual:licenses").then(
      (m) => {
        if (alive) setInv(m.default as LicenseInventory);
      },
      (e) => {
        if (alive) setError(errorText(e));
      },
    );
    return () => {
      alive = false;
    };
  }, []);
  const entries = useMemo(() => (inv ? licenseEntries(inv) : []), [inv]);
  const shown = entries.filter((e) => matchesLicense(e, query));
  return (
    <section className="settings-section license-panel">
      <div className="settings-section-title">오픈소스 라이선스</div>
      {error ? (
        <p className="warn-banner">목록을 불러오지 못했어요: {error}</p>
      ) : !inv ? (
        <p className="muted">불러오는 중…</p>
      ) : (
        <>
          <p className="settings-note">
            도브릭는 아래 오픈소스 소프트웨어를 사용합니다. 각 항목을 누르면 라이선스 원문을 볼 수 있어요. ({licenseGroupsNote(entries)} ·{" "}
            {inv.generatedAt} 기준)
          </p>
          <input
            className="settings-input license-search"
            type="search"
            placeholder="이름이나 라이선스로 찾기 (예: MIT, react)"
            aria-label="라이선스 찾기"
            value={query}
            onChange={(e) => setQuery(e.target.value)}
          />
          {shown.length === 0 ? <p className="muted">검색 결과가 없어요.</p> : null}
          <ul className="license-list">
            {shown.map((e) => (
              <LicenseRow key={e.key} e={e} open={open === e.key} onToggle={() => setOpen(open === e.key ? "" : e.key)} />
            ))}
          </ul>
        </>
      )}
    </section>
  );
}

function LicenseRow({ e, open, onToggle }: { e: LicenseEntry; open: boolean; onToggle: () => void }) {
  return (
    <li className={"license-row" + (open ? " open" : "")}>
      <button type="button" className="license-head" aria-expanded={open} onClick={onToggle}>
        <span className="license-group muted">{e.group}</span> <span className="license-name">{e.name}</span>{" "}
        <span className="muted">{e.version}</span> <span className="license-id">{e.license}</span>
      </button>
      {e.notice ? <div className="license-notice muted">{e.notice}</div> : null}
      {open ? (
        e.text ? (
          <pre className="license-text">{e.text}</pre>
        ) : (
          <pre className="license-text">
            이 패키지는 원문을 동봉하지 않았습니다. 라이선스: {e.license}
            {e.repository ? "\n출처: " + e.repository : ""}
          </pre>
        )
      ) : null}
    </li>
  );
}
