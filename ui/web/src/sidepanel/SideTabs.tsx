// The side panel: its tab strip, one page per tab (all kept mounted, so a framed page keeps its
// state while another tab shows) and the splitter on its left edge.
import { useEffect, useLayoutEffect, useRef, type KeyboardEvent, type ReactNode } from "react";
import { SidePanelSplitter } from "./SidePanelSplitter";
import { tabLabel, type Tab } from "./tabs";

export interface SideTabsProps {
  tabs: readonly Tab[];
  activeId: string | null;
  onSelect: (id: string) => void;
  onClose: (id: string) => void;
  // Called before the last tab closes: the app then moves focus to the composer.
  onEmpty: () => void;
  renderPage: (tab: Tab, active: boolean, close: () => void) => ReactNode;
  // Where the panel covers the conversation (a narrow window, or the history spread over it): puts
  // the conversation back without closing any tab.
  onBack: () => void;
}

const enc = (id: string) => encodeURIComponent(id);

function hoverText(tab: Tab): string {
  if (tab.kind === "activity") return "기록";
  return tab.target.url ?? tab.target.path;
}

export function SideTabs({ tabs, activeId, onSelect, onClose, onEmpty, renderPage, onBack }: SideTabsProps) {
  const strip = useRef<HTMLDivElement | null>(null);
  const refocus = useRef(false);

  const activeButton = () =>
    activeId ? (strip.current?.querySelector<HTMLElement>(`#${CSS.escape("side-tab-" + enc(activeId))}`) ?? null) : null;

  useLayoutEffect(() => {
    if (!refocus.current) return;
    refocus.current = false;
    activeButton()?.focus();
  });

  useEffect(() => {
    activeButton()?.scrollIntoView({ block: "nearest", inline: "nearest" });
    const el = strip.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => activeButton()?.scrollIntoView({ block: "nearest", inline: "nearest" }));
    ro.observe(el);
    return () => ro.disconnect();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [activeId]);

  const close = (id: string) => {
    refocus.current = true;
    if (tabs.length === 1) onEmpty();
    onClose(id);
  };

  const move = (i: number) => {
    const t = tabs[(i + tabs.length) % tabs.length];
    if (!t) return;
    refocus.current = true;
    onSelect(t.id);
    strip.current?.querySelector<HTMLElement>(`#${CSS.escape("side-tab-" + enc(t.id))}`)?.focus();
  };

  const onKey = (ev: KeyboardEvent, i: number) => {
    switch (ev.key) {
      case "ArrowLeft":
        move(i - 1);
        break;
      case "ArrowRight":
        move(i + 1);
        break;
      case "Home":
        move(0);
        break;
      case "End":
        move(tabs.length - 1);
        break;
      case "Delete": {
        const id = tabs[i].id;
        if (tabs.length > 1) onSelect(tabs[i === tabs.length - 1 ? i - 1 : i + 1].id);
        close(id);
        break;
      }
      default:
        return;
    }
    ev.preventDefault();
  };

  return (
    <aside id="side-panel" className="side-panel" aria-label="기록 및 미리보기">
      <SidePanelSplitter />
      <div className="side-panel-tabs" ref={strip} data-window-drag="">
        {/* The tab list owns only the tabs: their close buttons sit beside them in the strip,
            where a tab list may not hold them. */}
        <span
          className="side-panel-tablist"
          role="tablist"
          aria-label="열린 사이드 패널"
          aria-owns={tabs.map((t) => "side-tab-" + enc(t.id)).join(" ")}
        />
        {tabs.map((tab, i) => {
          const on = tab.id === activeId;
          const label = tabLabel(tab);
          return (
            <div key={tab.id} className={"side-panel-tab" + (on ? " on" : "")}>
              <button
                type="button"
                role="tab"
                id={"side-tab-" + enc(tab.id)}
                aria-selected={on}
                aria-controls={"side-page-" + enc(tab.id)}
                tabIndex={on ? 0 : -1}
                className="side-panel-tab-label clickable"
                title={hoverText(tab)}
                onClick={() => onSelect(tab.id)}
                onKeyDown={(ev) => onKey(ev, i)}
              >
                {label}
              </button>
              <button
                type="button"
                className="side-panel-tab-close clickable"
                title="탭 닫기"
                aria-label={label + " 탭 닫기"}
                tabIndex={on ? 0 : -1}
                onClick={() => close(tab.id)}
              >
                ✕
              </button>
            </div>
          );
        })}
      </div>
      <div className="side-panel-back">
        <button type="button" className="btn sm" onClick={onBack}>
          대화로 돌아가기
        </button>
      </div>
      {tabs.map((tab) => {
        const on = tab.id === activeId;
        return (
          <div
            key={tab.id}
            role="tabpanel"
            id={"side-page-" + enc(tab.id)}
            aria-labelledby={"side-tab-" + enc(tab.id)}
            className="side-panel-page"
            hidden={!on}
          >
            {renderPage(tab, on, () => close(tab.id))}
          </div>
        );
      })}
    </aside>
  );
}
