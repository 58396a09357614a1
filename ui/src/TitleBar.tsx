import { Maximize2, Minus, Settings, X } from "lucide-react";
import { dragRegion } from "./dragRegion";
import type { Screen } from "./screen";

interface TitleBarProps {
  screen: Screen;
  onClose: () => void;
  onMinimize: () => void;
  onToggleMaximize: () => void;
  onOpenSettings: () => void;
}

export function TitleBar({ screen, onClose, onMinimize, onToggleMaximize, onOpenSettings }: TitleBarProps) {
  const onDownloads = screen === "downloads";
  return (
    <header className="titlebar" {...dragRegion}>
      <div className="titlebar-leading">
        <div className="traffic-lights" role="group" aria-label="Window controls">
          <button type="button" className="traffic-light traffic-light-close" aria-label="Close window" onClick={onClose}>
            <X size={8} strokeWidth={2.8} aria-hidden="true" />
          </button>
          <button
            type="button"
            className="traffic-light traffic-light-minimize"
            aria-label="Minimize window"
            onClick={onMinimize}
          >
            <Minus size={8} strokeWidth={2.8} aria-hidden="true" />
          </button>
          <button
            type="button"
            className="traffic-light traffic-light-maximize"
            aria-label="Zoom window"
            onClick={onToggleMaximize}
          >
            <Maximize2 size={8} strokeWidth={2.8} aria-hidden="true" />
          </button>
        </div>
        {onDownloads && (
          <div className="brand" {...dragRegion}>
            <span>Tolvan Clips</span>
          </div>
        )}
      </div>
      {onDownloads && (
        <button type="button" className="icon-button" aria-label="Open settings" onClick={onOpenSettings}>
          <Settings size={18} strokeWidth={1.9} aria-hidden="true" />
        </button>
      )}
    </header>
  );
}
