import { createTheme, type Theme } from '@mui/material/styles';

const fontFamily = ['-apple-system', 'BlinkMacSystemFont', '"Segoe UI"', 'Roboto', '"Helvetica Neue"', 'Arial', 'sans-serif'].join(',');

const shared = {
  typography: { fontFamily },
  components: {
    MuiCssBaseline: {
      styleOverrides: {
        '*': { userSelect: 'none', WebkitUserSelect: 'none', WebkitTouchCallout: 'none' },
      },
    },
    MuiDrawer: { styleOverrides: { paper: { width: 220 } } },
    MuiButton: { styleOverrides: { root: { textTransform: 'none' as const } } },
  },
};

export const lightTheme: Theme = createTheme({
  ...shared,
  palette: {
    mode: 'light',
    primary: { main: '#1565C0', light: '#42A5F5', dark: '#0D47A1' },
    secondary: { main: '#00838F', light: '#26C6DA', dark: '#006064' },
    success: { main: '#2E7D32', light: '#66BB6A', dark: '#1B5E20' },
    error: { main: '#C62828', light: '#EF5350', dark: '#8E0000' },
    warning: { main: '#F57C00', light: '#FFB74D', dark: '#E65100' },
    background: { default: '#FAFAFA', paper: '#FFFFFF' },
  },
  components: {
    ...shared.components,
    MuiAppBar: {
      styleOverrides: {
        root: { backgroundColor: '#1565C0', color: '#FFFFFF', borderBottom: 'none', boxShadow: '0 2px 8px rgba(21, 101, 192, 0.15)' },
      },
    },
  },
});

export const darkTheme: Theme = createTheme({
  ...shared,
  palette: {
    mode: 'dark',
    primary: { main: '#42A5F5', light: '#90CAF9', dark: '#1976D2' },
    secondary: { main: '#26C6DA', light: '#4DD0E1', dark: '#0097A7' },
    success: { main: '#66BB6A', light: '#81C784', dark: '#388E3C' },
    error: { main: '#EF5350', light: '#E57373', dark: '#C62828' },
    warning: { main: '#FFB74D', light: '#FFCC02', dark: '#F57C00' },
    background: { default: '#0F0F13', paper: '#1A1A1D' },
    text: { primary: '#FAFAFA', secondary: 'rgba(250, 250, 250, 0.7)' },
    divider: 'rgba(255, 255, 255, 0.12)',
  },
  components: {
    ...shared.components,
    MuiPaper: { styleOverrides: { root: { backgroundImage: 'none' } } },
    MuiAppBar: {
      styleOverrides: {
        root: { backgroundColor: '#1A1A1D', borderBottom: '1px solid rgba(255, 255, 255, 0.12)', backgroundImage: 'none' },
      },
    },
  },
});
