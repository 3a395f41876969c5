import { useUpdater } from './useUpdater';

const button = { fontSize: 13, padding: '8px 16px', borderRadius: 4, cursor: 'pointer' } as const;

export function UpdateBanner() {
  const { isUpdateReady, updateInfo, dismissUpdate, applyUpdateNow } = useUpdater();
  if (!isUpdateReady || !updateInfo) return null;
  return (
    <div
      data-testid="update-banner"
      role="status"
      style={{
        position: 'fixed',
        top: 0,
        left: 0,
        right: 0,
        zIndex: 9999,
        background: '#1976d2',
        color: '#fff',
        padding: '12px 16px',
        boxShadow: '0 2px 8px rgba(0,0,0,0.2)',
        font: '14px system-ui, -apple-system, sans-serif',
        display: 'flex',
        justifyContent: 'space-between',
        alignItems: 'center',
      }}
    >
      <span>
        <span style={{ fontWeight: 600 }}>v{updateInfo.new_version}</span> is ready to install
      </span>
      <span style={{ display: 'flex', gap: 8 }}>
        <button
          type="button"
          onClick={dismissUpdate}
          style={{ ...button, background: 'transparent', color: '#fff', border: '1px solid rgba(255,255,255,0.5)' }}
        >
          Later
        </button>
        <button
          type="button"
          onClick={() => void applyUpdateNow()}
          style={{ ...button, background: '#fff', color: '#1976d2', fontWeight: 600, border: 'none' }}
        >
          Update Now
        </button>
      </span>
    </div>
  );
}
